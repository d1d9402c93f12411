#include "server/multipart_reader.h"

#include <QList>

namespace {

// The value of `key` in a header's "; key=value" parameters, unquoted.
QByteArray parameter(QByteArrayView header, QByteArrayView key) {
    const QList<QByteArray> items = header.toByteArray().split(';');
    for (const QByteArray& item : items) {
        const QByteArray trimmed = item.trimmed();
        const qsizetype equals = trimmed.indexOf('=');
        if (equals <= 0 || trimmed.left(equals).trimmed().toLower() != key) {
            continue;
        }
        QByteArray value = trimmed.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
            value = value.mid(1, value.size() - 2);
        }
        return value;
    }
    return {};
}

}  // namespace

QByteArray MultipartReader::boundaryOf(QByteArrayView contentType) {
    const QByteArray type = contentType.toByteArray();
    if (!type.split(';').value(0).trimmed().toLower().startsWith("multipart/form-data")) {
        return {};
    }
    const QByteArray boundary = parameter(type, "boundary");
    return boundary.size() <= 70 ? boundary : QByteArray();
}

MultipartReader::MultipartReader(const QByteArray& boundary)
    // The first boundary has no line break before it: one is made up.
    : delimiter_("\r\n--" + boundary), buffer_("\r\n") {}

bool MultipartReader::feed(QByteArrayView piece) {
    if (state_ == State::Failed) {
        return false;
    }
    buffer_.append(piece.data(), piece.size());
    while (step()) {
    }
    return state_ != State::Failed;
}

// One step of reading; false when more input is needed (or reading ended).
bool MultipartReader::step() {
    switch (state_) {
        case State::Preamble: {
            const qsizetype at = buffer_.indexOf(delimiter_);
            if (at < 0) {
                buffer_.remove(0, std::max<qsizetype>(0, buffer_.size() - delimiter_.size()));
                return false;
            }
            buffer_.remove(0, at + delimiter_.size());
            state_ = State::AfterBoundary;
            return true;
        }
        case State::AfterBoundary:
            if (buffer_.size() < 2) {
                return false;
            }
            if (buffer_.startsWith("--")) {
                state_ = State::Done;
                buffer_.clear();
                return false;
            }
            if (!buffer_.startsWith("\r\n")) {
                state_ = State::Failed;
                return false;
            }
            buffer_.remove(0, 2);
            state_ = State::Headers;
            return true;
        case State::Headers: {
            const qsizetype end = buffer_.indexOf("\r\n\r\n");
            if (end < 0) {
                if (buffer_.size() > kMaxPartHeaderBytes) {
                    state_ = State::Failed;
                }
                return false;
            }
            if (end > kMaxPartHeaderBytes || !readHeaders(QByteArrayView(buffer_).first(end))) {
                state_ = State::Failed;
                return false;
            }
            buffer_.remove(0, end + 4);
            state_ = State::Data;
            return true;
        }
        case State::Data: {
            const qsizetype at = buffer_.indexOf(delimiter_);
            // Without a delimiter, all but a possible start of one can go on.
            const qsizetype ready =
                at >= 0 ? at : std::max<qsizetype>(0, buffer_.size() - delimiter_.size() + 1);
            if (ready > 0 && partData && !partData(QByteArrayView(buffer_).first(ready))) {
                state_ = State::Failed;
                return false;
            }
            buffer_.remove(0, at >= 0 ? at + delimiter_.size() : ready);
            if (at < 0) {
                return false;
            }
            state_ = State::AfterBoundary;
            return true;
        }
        case State::Done:
        case State::Failed:
            return false;
    }
    return false;
}

bool MultipartReader::readHeaders(QByteArrayView headers) {
    QByteArray name;
    QByteArray fileName;
    bool disposition = false;
    for (const QByteArray& line : headers.toByteArray().split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "content-disposition") {
            const QByteArray value = line.mid(colon + 1).trimmed();
            disposition = value.toLower().startsWith("form-data");
            name = parameter(value, "name");
            fileName = parameter(value, "filename");
        }
    }
    if (!disposition || name.isEmpty()) {
        return false;
    }
    return !partBegins || partBegins(name, fileName);
}
