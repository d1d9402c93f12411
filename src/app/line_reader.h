// Reads lines from a file descriptor (standard input) on the event loop,
// without blocking it: one signal per line, one at the end of input.
// Non-blocking reads need O_NONBLOCK, a flag of the open file that the shell
// and every other process on the same terminal or pipe share; the reader puts
// the descriptor's flags back when it goes, and also when the process is
// ended by a signal or exit() that skips its destructor.
#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class LineReader : public QObject {
    Q_OBJECT

  public:
    explicit LineReader(int fd, QObject* parent = nullptr);
    ~LineReader() override;

    // A question on the terminal waits for its answer: the next line goes out
    // as answerRead instead of lineRead. What was typed before the question
    // is read first and goes out as lines, as ever.
    void divertNextLine();
    // The question no longer waits (answered, or given up).
    void cancelDivert() { divert_ = false; }
    // End of input has been reached.
    bool atEnd() const { return ended_; }

  Q_SIGNALS:
    // A line without its line end (LF or CR LF), decoded as UTF-8.
    void lineRead(const QString& line);
    // The line after divertNextLine(), the same way.
    void answerRead(const QString& line);
    // End of input (or a read error); a last line without LF comes before it.
    void finished();

  private:
    void readAvailable();
    void emitLines();
    void emitLine(const QString& line);

    int fd_;
    int savedFlags_ = -1;  // the flags to put back; -1 when the reader changed none
    QSocketNotifier* notifier_;
    QByteArray buffer_;
    bool overlong_ = false;  // dropping the rest of a line past the limit
    bool divert_ = false;    // the next line answers a question
    bool ended_ = false;
};
