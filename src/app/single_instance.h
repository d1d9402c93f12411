// One program per configuration folder: two would share one xPL identity and
// one source.cfg. The first start holds a lock on a file in the folder and
// listens on a local socket named after the folder; a later start finds the
// lock taken, asks the running program to show its window and ends.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // `hasWindow`: what the running program answers a later start (its
    // window is shown, or it runs headless).
    SingleInstance(const QString& configDir, bool hasWindow, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the folder's lock and starts listening. False when another
    // program holds the lock; a folder that cannot be locked (read-only, say)
    // is not guarded, with a warning, and counts as claimed.
    bool claim();

    // After claim() failed: asks the running program to show its window and
    // returns the line to tell the user ("wedgecast: already running ...").
    QString askRunningToShow() const;

  Q_SIGNALS:
    // A later start asked for the window.
    void showRequested();

  private:
    void listen();
    void answer();
    QString lockPath() const;

    QString configDir_;
    QString serverName_;
    bool hasWindow_;
    int lockFd_ = -1;
    QLocalServer* server_ = nullptr;
};
