// The xPL message codec. Conforms to the xPL protocol (xplproject.org.uk):
//   xpl-cmnd|xpl-stat|xpl-trig LF { LF hop=N LF source=S LF target=T LF } LF
//   class.type LF { LF name=value LF ... } LF
// We write lower case and LF only; we read any case, drop CR, take the three
// header lines in any order and keep repeated body names in order.
#pragma once

#include <QByteArray>
#include <QList>
#include <utility>

struct XplMessage {
    QByteArray type;  // "xpl-cmnd", "xpl-stat" or "xpl-trig"
    int hop = 1;
    QByteArray source;  // "vendor-device.instance"
    QByteArray target;  // "*", a source or "xpl-group.name"
    QByteArray schema;  // "class.type"
    QList<std::pair<QByteArray, QByteArray>> body;

    // The first value of `name`, empty when absent.
    QByteArray value(QByteArrayView name) const;
    bool has(QByteArrayView name) const;
    void add(const QByteArray& name, const QByteArray& value) { body.append({name, value}); }
};

// Why a datagram was refused.
enum class XplParseError {
    None,
    TooLong,      // over 1472 bytes
    BadType,      // first line is not a message type
    BadHeader,    // header block missing, unclosed or with a bad line
    BadHop,       // hop not 1-9
    BadSource,    // source missing or not vendor-device.instance
    BadTarget,    // target missing or invalid
    BadSchema,    // schema line invalid
    BadBody,      // body block missing, unclosed or with a bad line
    TrailingData  // anything but blank lines after the body
};

const char* xplParseErrorText(XplParseError error);

// Parses one datagram into `out` (header fields, schema and names in lower case).
XplParseError parseXplMessage(QByteArrayView datagram, XplMessage& out);

// The datagram of `message`: header fields, schema and names lower-cased, each
// control character of a value turned into a space. The caller validates the
// fields first; this never fails.
QByteArray serializeXplMessage(const XplMessage& message);
