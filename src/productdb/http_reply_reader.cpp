#include "productdb/http_reply_reader.h"

#include <QIODevice>
#include <utility>

namespace {

// Read in pieces, so that no more than one piece beyond what the reply
// needs is ever taken from the connection.
constexpr qint64 kReadPiece = 16 * 1024LL;

bool startsWithDigits(const QByteArray& text, qsizetype from, qsizetype count) {
    for (qsizetype i = from; i < from + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

// "HTTP/1.x NNN" and an optional reason; 0 when the line is not one.
int statusOf(const QByteArray& line) {
    if (!line.startsWith("HTTP/1.") || line.size() < 12 || line[8] != ' ' ||
        !startsWithDigits(line, 7, 1) || !startsWithDigits(line, 9, 3) ||
        (line.size() > 12 && line[12] != ' ')) {
        return 0;
    }
    return line.mid(9, 3).toInt();
}

}  // namespace

void HttpReplyReader::readFrom(QIODevice& device) {
    while (state_ == State::Head || state_ == State::Body) {
        const QByteArray piece = device.read(kReadPiece);
        if (piece.isEmpty()) {
            return;
        }
        buffer_ += piece;
        process();
    }
}

void HttpReplyReader::connectionClosed() {
    if (state_ == State::Body && framing_ == Framing::UntilClose) {
        finish(false);
    } else if (state_ == State::Head || state_ == State::Body) {
        fail(Failure::BrokenOff);
    }
}

bool HttpReplyReader::takeLine(QByteArray& line) {
    const qsizetype end = buffer_.indexOf('\n');
    if (end < 0) {
        if (headBytes_ + buffer_.size() > kMaxHeadBytes) {
            fail(Failure::HeadTooLarge);
        }
        return false;
    }
    headBytes_ += end + 1;
    if (headBytes_ > kMaxHeadBytes) {
        fail(Failure::HeadTooLarge);
        return false;
    }
    line = buffer_.left(end);
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    buffer_.remove(0, end + 1);
    return true;
}

void HttpReplyReader::process() {
    QByteArray line;
    while (state_ == State::Head && takeLine(line)) {
        if (!line.isEmpty()) {
            head_ += line + '\n';
        } else if (!head_.isEmpty()) {  // empty lines before a status line are skipped
            parseHead(std::exchange(head_, {}));
        }
    }
    if (state_ == State::Body) {
        processBody();
    }
}

void HttpReplyReader::parseHead(const QByteArray& head) {
    const QList<QByteArray> lines = head.split('\n');
    status_ = statusOf(lines.first());
    if (status_ < 100) {
        fail(Failure::NotHttp);
        return;
    }
    if (status_ < 200) {
        if (status_ == 101) {
            fail(Failure::NotHttp);  // no protocol switch was asked for
        }
        return;  // an interim reply; the real one follows
    }
    bool chunked = false;
    qint64 length = -1;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0 || line.startsWith(' ') || line.startsWith('\t')) {
            continue;
        }
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-type" && contentType_.isEmpty()) {
            contentType_ = value;
        } else if (name == "location" && location_.isEmpty()) {
            location_ = value;
        } else if (name == "transfer-encoding") {
            chunked = value.toLower().endsWith("chunked");
        } else if (name == "content-length" && length < 0) {
            bool ok = false;
            length = value.toLongLong(&ok);
            if (!ok || length < 0) {
                fail(Failure::NotHttp);
                return;
            }
        }
    }
    state_ = State::Body;
    if (status_ == 204 || status_ == 304) {
        finish(false);
    } else if (chunked) {
        framing_ = Framing::Chunked;
    } else if (length >= 0) {
        framing_ = Framing::Length;
        remaining_ = length;
        if (length == 0) {
            finish(false);
        }
    } else {
        framing_ = Framing::UntilClose;
    }
}

bool HttpReplyReader::keep(QByteArrayView bytes) {
    const qsizetype room = bodyLimit_ - body_.size();
    body_ += bytes.first(std::min(room, bytes.size()));
    return body_.size() >= bodyLimit_;
}

void HttpReplyReader::processBody() {
    switch (framing_) {
        case Framing::None:
            return;
        case Framing::Length: {
            const qsizetype count = std::min<qint64>(remaining_, buffer_.size());
            const qsizetype before = body_.size();
            const bool full = keep(QByteArrayView(buffer_).first(count));
            const bool dropped = body_.size() - before < count;
            remaining_ -= count;
            buffer_.remove(0, count);
            if (remaining_ == 0 || full) {
                finish(remaining_ > 0 || dropped);
            }
            return;
        }
        case Framing::UntilClose:
            if (keep(buffer_)) {
                finish(true);
            }
            buffer_.clear();
            return;
        case Framing::Chunked:
            processChunked();
            return;
    }
}

void HttpReplyReader::processChunked() {
    QByteArray line;
    while (state_ == State::Body) {
        switch (chunkStep_) {
            case ChunkStep::Size: {
                if (!takeLine(line)) {
                    return;
                }
                bool ok = false;
                const qsizetype extension = line.indexOf(';');
                remaining_ =
                    (extension < 0 ? line : line.left(extension)).trimmed().toLongLong(&ok, 16);
                if (!ok || remaining_ < 0) {
                    fail(Failure::NotHttp);
                    return;
                }
                chunkStep_ = remaining_ == 0 ? ChunkStep::Trailer : ChunkStep::Data;
                break;
            }
            case ChunkStep::Data: {
                if (buffer_.isEmpty()) {
                    return;
                }
                const qsizetype count = std::min<qint64>(remaining_, buffer_.size());
                const bool full = keep(QByteArrayView(buffer_).first(count));
                remaining_ -= count;
                buffer_.remove(0, count);
                if (full) {
                    finish(true);
                    return;
                }
                if (remaining_ == 0) {
                    chunkStep_ = ChunkStep::DataEnd;
                }
                break;
            }
            case ChunkStep::DataEnd:
                if (!takeLine(line)) {
                    return;
                }
                chunkStep_ = ChunkStep::Size;
                break;
            case ChunkStep::Trailer:
                if (!takeLine(line)) {
                    return;
                }
                if (line.isEmpty()) {
                    finish(false);
                }
                break;
        }
    }
}

void HttpReplyReader::finish(bool cut) {
    state_ = State::Done;
    cut_ = cut;
    buffer_.clear();
}

void HttpReplyReader::fail(Failure failure) {
    state_ = State::Failed;
    failure_ = failure;
    buffer_.clear();
    body_.clear();
}
