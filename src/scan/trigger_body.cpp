#include "scan/trigger_body.h"

namespace {

void appendLine(QString& body, QLatin1StringView name, const QString& value) {
    body += name;
    body += u'=';
    body += value;
    body += u'\n';
}

}  // namespace

QString buildTriggerBody(const TriggerContent& content) {
    QString body;
    body.reserve(64 + content.barcode.size() + content.product.size() + content.command.size() +
                 content.symbology.size() + content.serial.size());
    appendLine(body, QLatin1StringView("barcode"), content.barcode);
    if (!content.product.isEmpty()) {
        appendLine(body, QLatin1StringView("product"), content.product);
    }
    if (!content.command.isEmpty()) {
        appendLine(body, QLatin1StringView("command"), content.command);
    }
    appendLine(body, QLatin1StringView("symbol"), content.symbology);
    if (content.includeSerial) {
        appendLine(body, QLatin1StringView("cuecat"), content.serial);
    }
    return body;
}
