// Reads lines from a file descriptor (standard input) on the event loop,
// without blocking it: one signal per line, one at the end of input.
#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class LineReader : public QObject {
    Q_OBJECT

  public:
    explicit LineReader(int fd, QObject* parent = nullptr);

  Q_SIGNALS:
    // A line without its line end (LF or CR LF), decoded as UTF-8.
    void lineRead(const QString& line);
    // End of input (or a read error); a last line without LF comes before it.
    void finished();

  private:
    void readAvailable();
    void emitLines();

    int fd_;
    QSocketNotifier* notifier_;
    QByteArray buffer_;
    bool overlong_ = false;  // dropping the rest of a line past the limit
};
