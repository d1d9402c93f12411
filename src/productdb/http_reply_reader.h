// Reads one HTTP/1.1 reply from a connection's bytes as they arrive: the
// status line and headers up to a bound, then the body (by Content-Length,
// chunked, or up to the close), keeping only its first bytes. Bytes beyond
// what it needs are left unread in the device.
#pragma once

#include <QByteArray>

class QIODevice;

class HttpReplyReader {
  public:
    // The status line and headers (of every interim reply and the chunked
    // trailer too) together may take this many bytes; a longer head is refused.
    static constexpr qsizetype kMaxHeadBytes = 32 * 1024LL;

    enum class State {
        Head,    // status line and headers still arriving
        Body,    // head complete (status and headers known), body arriving
        Done,    // the kept body is final
        Failed,  // not an HTTP reply, head too large, or the reply broke off
    };
    enum class Failure { None, NotHttp, HeadTooLarge, BrokenOff };

    // Keeps at most `bodyLimit` bytes of the body.
    explicit HttpReplyReader(qsizetype bodyLimit) : bodyLimit_(bodyLimit) {}

    // Reads from `device` no more than the reply still needs.
    void readFrom(QIODevice& device);
    // The connection ended: a body that runs to the close is complete, any
    // other unfinished reply broke off.
    void connectionClosed();

    State state() const { return state_; }
    Failure failure() const { return failure_; }
    int status() const { return status_; }
    const QByteArray& contentType() const { return contentType_; }
    const QByteArray& location() const { return location_; }
    // The start of the body, at most `bodyLimit` bytes.
    const QByteArray& body() const { return body_; }
    // Done with a body that went on beyond the bytes kept.
    bool cut() const { return cut_; }

  private:
    enum class Framing { None, Length, Chunked, UntilClose };
    enum class ChunkStep { Size, Data, DataEnd, Trailer };

    void process();
    void parseHead(const QByteArray& head);
    void processBody();
    void processChunked();
    // Appends body bytes up to the limit; true once the limit is reached.
    bool keep(QByteArrayView bytes);
    // One line from the buffer without its line break; false while incomplete.
    bool takeLine(QByteArray& line);
    void finish(bool cut);
    void fail(Failure failure);

    const qsizetype bodyLimit_;
    State state_ = State::Head;
    Failure failure_ = Failure::None;
    QByteArray buffer_;        // read but not yet processed
    QByteArray head_;          // lines of the head being read, each ending in '\n'
    qsizetype headBytes_ = 0;  // head, chunk-size and trailer lines so far
    int status_ = 0;
    QByteArray contentType_;
    QByteArray location_;
    Framing framing_ = Framing::None;
    qint64 remaining_ = 0;  // of the body (Length) or the current chunk
    ChunkStep chunkStep_ = ChunkStep::Size;
    QByteArray body_;
    bool cut_ = false;
};
