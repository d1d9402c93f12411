// Reads a multipart/form-data body (RFC 7578) as it arrives, in pieces of
// any size, handing each part's data on without holding the body in memory.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <functional>

class MultipartReader {
  public:
    static constexpr qsizetype kMaxPartHeaderBytes = qsizetype{8} * 1024;

    // The boundary of a "multipart/form-data; boundary=..." content type;
    // empty for any other type.
    static QByteArray boundaryOf(QByteArrayView contentType);

    explicit MultipartReader(const QByteArray& boundary);

    // Called at the start of each part with its field name and file name
    // (empty for a plain field), then with its data piece by piece. Either
    // may return false to stop reading (the body is then refused).
    std::function<bool(const QByteArray& name, const QByteArray& fileName)> partBegins;
    std::function<bool(QByteArrayView data)> partData;

    // Reads the next piece of the body; false once the body is malformed or
    // a handler refused it.
    bool feed(QByteArrayView piece);
    // True after the closing boundary.
    bool finished() const { return state_ == State::Done; }

  private:
    enum class State { Preamble, AfterBoundary, Headers, Data, Done, Failed };
    bool step();
    bool readHeaders(QByteArrayView headers);

    QByteArray delimiter_;  // CRLF "--" boundary
    QByteArray buffer_;
    State state_ = State::Preamble;
};
