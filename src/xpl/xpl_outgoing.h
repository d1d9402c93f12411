// Turns what the program hands to SendMessage into one valid xPL datagram:
// checks type, target and schema, reads the "name=value" lines, keeps control
// characters out of values and makes the datagram fit 1472 bytes.
#pragma once

#include <QByteArray>
#include <QString>

// On success `datagram` holds the bytes to send and `sentBody` their body
// lines as text ("name=value" LF each: names in lower case, control characters
// as spaces, a shortened product as shortened). A body line without a valid
// "name=" continues the previous value (a line break inside a product name),
// joined with a space. Too long a message has its product value shortened
// (never inside a UTF-8 character, never to nothing); false with `error` set
// when the message is invalid or still cannot fit.
bool buildOutgoingDatagram(const QByteArray& source, const QString& messageType,
                           const QString& target, const QString& schema, const QString& body,
                           QByteArray& datagram, QString& sentBody, QString& error);
