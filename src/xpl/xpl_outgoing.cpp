// Building the datagram of an outgoing message.
#include "xpl/xpl_outgoing.h"

#include "xpl/xpl_log.h"
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

namespace {

// Values are taken as they are: the serializer turns their control characters into spaces.
bool readBody(const QString& body, XplMessage& message, QString& error) {
    const QStringList lines = body.split(u'\n');
    for (QString line : lines) {
        if (line.endsWith(u'\r')) {
            line.chop(1);
        }
        const qsizetype eq = line.indexOf(u'=');
        const QByteArray name = eq > 0 ? line.left(eq).toLower().toUtf8() : QByteArray();
        if (xpl::isValidName(name)) {
            message.add(name, QStringView(line).sliced(eq + 1).toUtf8());
        } else if (!message.body.isEmpty()) {
            if (!line.isEmpty()) {
                message.body.last().second += ' ' + line.toUtf8();
            }
        } else if (!line.isEmpty()) {
            error = QStringLiteral("invalid xPL body line '%1': expected name=value").arg(line);
            return false;
        }
    }
    return true;
}

// Only the product name gives way: barcode, command, symbology and serial are
// sent whole or not at all. The cut falls between UTF-8 characters, and at
// least one character of the product is kept.
bool shortenProduct(XplMessage& message, qsizetype excess) {
    for (auto& [name, value] : message.body) {
        if (name != "product") {
            continue;
        }
        qsizetype keep = value.size() - excess;
        while (keep > 0 && (static_cast<unsigned char>(value.at(keep)) & 0xC0) == 0x80) {
            --keep;
        }
        if (keep <= 0) {
            return false;
        }
        qCInfo(lcXpl) << "Shortened the product value from" << value.size() << "to" << keep
                      << "bytes to fit one xPL datagram";
        value.truncate(keep);
        return true;
    }
    return false;
}

// The body block of a serialized message, as it stands in the datagram.
// Header and schema lines are validated names, so the first "{" line after
// the header's "}" opens the body, and the datagram ends with its "}".
QString bodyOf(const QByteArray& datagram) {
    const qsizetype headerEnd = datagram.indexOf("\n}\n") + 3;
    const qsizetype bodyStart = datagram.indexOf("\n{\n", headerEnd) + 3;
    return QString::fromUtf8(datagram.sliced(bodyStart, datagram.size() - 2 - bodyStart));
}

}  // namespace

bool buildOutgoingDatagram(const QByteArray& source, const QString& messageType,
                           const QString& target, const QString& schema, const QString& body,
                           QByteArray& datagram, QString& sentBody, QString& error) {
    XplMessage message;
    message.type = messageType.trimmed().toLower().toUtf8();
    message.source = source.toLower();
    message.target = target.trimmed().toLower().toUtf8();
    message.schema = schema.trimmed().toLower().toUtf8();
    if (!xpl::isValidMessageType(message.type) || !xpl::isValidTarget(message.target) ||
        !xpl::isValidSchema(message.schema)) {
        error = QStringLiteral("invalid xPL message type, target or schema: '%1', '%2', '%3'")
                    .arg(messageType, target, schema);
        return false;
    }
    if (!readBody(body, message, error)) {
        return false;
    }
    QByteArray bytes = serializeXplMessage(message);
    if (bytes.size() > xpl::kMaxDatagram) {
        if (!shortenProduct(message, bytes.size() - xpl::kMaxDatagram)) {
            error = QStringLiteral(
                        "the %1 message is %2 bytes, over the xPL limit of 1472, and "
                        "cannot be shortened to fit (only a product name can); nothing was sent")
                        .arg(schema)
                        .arg(bytes.size());
            return false;
        }
        bytes = serializeXplMessage(message);
    }
    sentBody = bodyOf(bytes);
    datagram = bytes;
    return true;
}
