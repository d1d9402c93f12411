#include "scan/trigger_body.h"

namespace {

// A value stays on its own line: a product name with a line break (or any
// other control character) must not add a line, such as "command=", to the body.
void appendLine(QString& body, QLatin1StringView name, const QString& value) {
    body += name;
    body += u'=';
    const qsizetype start = body.size();
    body += value;
    for (QChar* c = body.data() + start; c != body.data() + body.size(); ++c) {
        const char16_t u = c->unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F)) {  // C0, DEL and C1 controls
            *c = u' ';
        }
    }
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
