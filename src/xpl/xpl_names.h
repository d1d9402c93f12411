// What the xPL protocol allows in identifiers, schemas, names and values, and
// the helpers that bring our own texts into that shape.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace xpl {

// The largest datagram xPL allows.
constexpr qsizetype kMaxDatagram = 1472;

// Heartbeat intervals, in minutes, that we send and accept.
constexpr int kMinIntervalMinutes = 1;
constexpr int kMaxIntervalMinutes = 60;

// vendor and device: [a-z0-9]{1,8}; instance: [a-z0-9-]{1,16}. Letters of any case pass.
bool isValidVendorOrDevice(QByteArrayView text);
bool isValidInstance(QByteArrayView text);
// "vendor-device.instance".
bool isValidSource(QByteArrayView text);
// "*", a source, or "xpl-group.NAME".
bool isValidTarget(QByteArrayView text);
// "class.type", each [a-z0-9-]{1,8}.
bool isValidSchema(QByteArrayView text);
// One of the two parts of a schema.
bool isValidSchemaPart(QByteArrayView text);
// Body names and group names: [a-z0-9-]{1,16}.
bool isValidName(QByteArrayView text);
// "xpl-cmnd", "xpl-stat" or "xpl-trig".
bool isValidMessageType(QByteArrayView text);

// Each control character (CR, LF, TAB, ...) of a value becomes one space.
QByteArray sanitizedValue(QByteArrayView value);
// The same, in place, for the bytes of `text` from `from` on.
void sanitizeValue(QByteArray& text, qsizetype from = 0);

// A host name reduced to what an instance may hold: lower-case a-z, 0-9 and '-'.
QString instanceText(const QString& hostName);

}  // namespace xpl
