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
            out.source = value.toByteArray().toLower();
            source = true;
        } else if (name.compare("target", Qt::CaseInsensitive) == 0 && !target) {
            if (!xpl::isValidTarget(value)) {
                return XplParseError::BadTarget;
            }
            out.target = value.toByteArray().toLower();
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
    out.schema = schema.toByteArray().toLower();
    if (lines.atEnd() || lines.next() != "{") {
        return XplParseError::BadBody;
    }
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
        out.body.append({name.toByteArray().toLower(), value.toByteArray()});
    }
}

XplParseError parseClean(QByteArrayView text, XplMessage& out) {
    LineReader lines(text);
    const QByteArrayView type = lines.next();
    if (!xpl::isValidMessageType(type)) {
        return XplParseError::BadType;
    }
    out.type = type.toByteArray().toLower();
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
    if (!datagram.contains('\r')) {
        return parseClean(datagram, out);
    }
    QByteArray clean = datagram.toByteArray();
    clean.removeIf([](char c) { return c == '\r'; });
    return parseClean(clean, out);
}

QByteArray serializeXplMessage(const XplMessage& message) {
    QByteArray out;
    qsizetype size = 64 + message.source.size() + message.target.size() + message.schema.size();
    for (const auto& [name, value] : message.body) {
        size += name.size() + value.size() + 2;
    }
    out.reserve(size);
    out += message.type.toLower();
    out += "\n{\nhop=";
    out += char('0' + message.hop);
    out += "\nsource=";
    out += message.source.toLower();
    out += "\ntarget=";
    out += message.target.toLower();
    out += "\n}\n";
    out += message.schema.toLower();
    out += "\n{\n";
    for (const auto& [name, value] : message.body) {
        out += name.toLower();
        out += '=';
        const qsizetype start = out.size();
        out += value;
        for (qsizetype i = start; i < out.size(); ++i) {
            const auto u = static_cast<unsigned char>(out.at(i));
            if (u < 0x20 || u == 0x7f) {
                out[i] = ' ';
            }
        }
        out += '\n';
    }
    out += "}\n";
    return out;
}
