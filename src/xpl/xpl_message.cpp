// Reading and writing xPL datagrams.
#include "xpl/xpl_message.h"

#include "xpl/xpl_names.h"

namespace {

// Walks a datagram line by line; CR characters are skipped by the caller.
class LineReader {
  public:
    explicit LineReader(QByteArrayView text) : text_(text) {}

    bool atEnd() const { return pos_ >= text_.size(); }

    QByteArrayView next() {
        const qsizetype end = text_.indexOf('\n', pos_);
        QByteArrayView line;
        if (end < 0) {
            line = text_.sliced(pos_);
            pos_ = text_.size();
        } else {
            line = text_.sliced(pos_, end - pos_);
            pos_ = end + 1;
        }
        return line;
    }

  private:
    QByteArrayView text_;
    qsizetype pos_ = 0;
};

// Parsed fields share the bytes of the message's own copy of the datagram
// (XplMessage::backing), which this parser alone writes, to lower-case them.
QByteArray slice(QByteArrayView part) {
    return QByteArray::fromRawData(part.data(), part.size());
}

void lowerAscii(char* data, qsizetype size) {
    for (qsizetype i = 0; i < size; ++i) {
        if (data[i] >= 'A' && data[i] <= 'Z') {
            data[i] = char(data[i] + ('a' - 'A'));
        }
    }
}

QByteArray lowerSlice(QByteArrayView part) {
    lowerAscii(const_cast<char*>(part.data()), part.size());
    return slice(part);
}

bool splitPair(QByteArrayView line, QByteArrayView& name, QByteArrayView& value) {
    const qsizetype eq = line.indexOf('=');
    if (eq <= 0) {
        return false;
    }
    name = line.first(eq);
    value = line.sliced(eq + 1);
    return true;
}

XplParseError parseHeader(LineReader& lines, XplMessage& out) {
    if (lines.atEnd() || lines.next() != "{") {
        return XplParseError::BadHeader;
    }
    bool hop = false;
    bool source = false;
    bool target = false;
    while (true) {
        if (lines.atEnd()) {
            return XplParseError::BadHeader;
        }
        const QByteArrayView line = lines.next();
        if (line == "}") {
            break;
        }
        QByteArrayView name;
        QByteArrayView value;
        if (!splitPair(line, name, value)) {
            return XplParseError::BadHeader;
        }
        if (name.compare("hop", Qt::CaseInsensitive) == 0 && !hop) {
            if (value.size() != 1 || value[0] < '1' || value[0] > '9') {
                return XplParseError::BadHop;
            }
            out.hop = value[0] - '0';
            hop = true;
        } else if (name.compare("source", Qt::CaseInsensitive) == 0 && !source) {
            if (!xpl::isValidSource(value)) {
                return XplParseError::BadSource;
            }
            out.source = lowerSlice(value);
            source = true;
        } else if (name.compare("target", Qt::CaseInsensitive) == 0 && !target) {
            if (!xpl::isValidTarget(value)) {
                return XplParseError::BadTarget;
            }
            out.target = lowerSlice(value);
            target = true;
        } else {
            return XplParseError::BadHeader;
        }
    }
    if (!hop) {
        return XplParseError::BadHop;
    }
    if (!source) {
        return XplParseError::BadSource;
    }
    return target ? XplParseError::None : XplParseError::BadTarget;
}

XplParseError parseBody(LineReader& lines, XplMessage& out) {
    if (lines.atEnd()) {
        return XplParseError::BadSchema;
    }
    const QByteArrayView schema = lines.next();
    if (!xpl::isValidSchema(schema)) {
        return XplParseError::BadSchema;
    }
    out.schema = lowerSlice(schema);
    if (lines.atEnd() || lines.next() != "{") {
        return XplParseError::BadBody;
    }
    out.body.reserve(8);
    while (true) {
        if (lines.atEnd()) {
            return XplParseError::BadBody;
        }
        const QByteArrayView line = lines.next();
        if (line == "}") {
            return XplParseError::None;
        }
        QByteArrayView name;
        QByteArrayView value;
        if (!splitPair(line, name, value) || !xpl::isValidName(name)) {
            return XplParseError::BadBody;
        }
        out.body.append({lowerSlice(name), slice(value)});
    }
}

void appendLower(QByteArray& out, const QByteArray& text) {
    const qsizetype start = out.size();
    out += text;
    lowerAscii(out.data() + start, text.size());
}

XplParseError parseClean(QByteArrayView text, XplMessage& out) {
    LineReader lines(text);
    const QByteArrayView type = lines.next();
    if (!xpl::isValidMessageType(type)) {
        return XplParseError::BadType;
    }
    out.type = lowerSlice(type);
    XplParseError error = parseHeader(lines, out);
    if (error == XplParseError::None) {
        error = parseBody(lines, out);
    }
    while (error == XplParseError::None && !lines.atEnd()) {
        if (!lines.next().isEmpty()) {
            error = XplParseError::TrailingData;
        }
    }
    return error;
}

}  // namespace

QByteArray XplMessage::value(QByteArrayView name) const {
    for (const auto& [n, v] : body) {
        if (n == name) {
            return v;
        }
    }
    return {};
}

bool XplMessage::has(QByteArrayView name) const {
    for (const auto& entry : body) {
        if (entry.first == name) {
            return true;
        }
    }
    return false;
}

const char* xplParseErrorText(XplParseError error) {
    switch (error) {
        case XplParseError::None:
            return "no error";
        case XplParseError::TooLong:
            return "datagram longer than 1472 bytes";
        case XplParseError::BadType:
            return "unknown message type";
        case XplParseError::BadHeader:
            return "malformed header block";
        case XplParseError::BadHop:
            return "missing or invalid hop count";
        case XplParseError::BadSource:
            return "missing or invalid source";
        case XplParseError::BadTarget:
            return "missing or invalid target";
        case XplParseError::BadSchema:
            return "invalid schema";
        case XplParseError::BadBody:
            return "malformed body block";
        case XplParseError::TrailingData:
            return "data after the body block";
    }
    return "unknown error";
}

XplParseError parseXplMessage(QByteArrayView datagram, XplMessage& out) {
    out = XplMessage();
    if (datagram.size() > xpl::kMaxDatagram) {
        return XplParseError::TooLong;
    }
    out.backing = datagram.toByteArray();
    if (out.backing.contains('\r')) {
        out.backing.removeIf([](char c) { return c == '\r'; });
    }
    out.backing.detach();  // our own bytes, written only here
    const QByteArray text = out.backing;
    return parseClean(QByteArrayView(text.constData(), text.size()), out);
}

QByteArray serializeXplMessage(const XplMessage& message) {
    QByteArray out;
    qsizetype size = 64 + message.source.size() + message.target.size() + message.schema.size();
    for (const auto& [name, value] : message.body) {
        size += name.size() + value.size() + 2;
    }
    out.reserve(size);
    appendLower(out, message.type);
    out += "\n{\nhop=";
    out += char('0' + message.hop);
    out += "\nsource=";
    appendLower(out, message.source);
    out += "\ntarget=";
    appendLower(out, message.target);
    out += "\n}\n";
    appendLower(out, message.schema);
    out += "\n{\n";
    for (const auto& [name, value] : message.body) {
        appendLower(out, name);
        out += '=';
        const qsizetype start = out.size();
        out += value;
        xpl::sanitizeValue(out, start);
        out += '\n';
    }
    out += "}\n";
    return out;
}
