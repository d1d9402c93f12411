// Turns SIGINT and SIGTERM into a Qt signal on the event loop, so a program
// can end cleanly (pending scans sent, heartbeat end) when asked to stop.
#pragma once

#include <QObject>

class QSocketNotifier;

class SignalWatcher : public QObject {
    Q_OBJECT

  public:
    // One per process: it owns the handlers of both signals.
    explicit SignalWatcher(QObject* parent = nullptr);
    ~SignalWatcher() override;

  Q_SIGNALS:
    void stopRequested(int signalNumber);

  private:
    void readSignal();

    QSocketNotifier* notifier_ = nullptr;
};
