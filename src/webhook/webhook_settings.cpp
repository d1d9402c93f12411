/*
 * Validates the text of the webhook options: an http or https URL with a host and no fragment, and
 * a header line split at its first colon.
 */
#include "webhook/webhook_settings.h"

#include <QRegularExpression>

bool parseWebhookUrl(const QString& text, QUrl& url, QString& error) {
    // StrictMode makes malformed text invalid instead of correcting it.
    url = QUrl(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != u"http" && url.scheme() != u"https") ||
        url.host().isEmpty()) {
        error = QStringLiteral("invalid --webhook address '") + text +
                QStringLiteral("': expected http://host[:port]/path or https://...");
        return false;
    }
    if (url.hasFragment()) {
        error = QStringLiteral("invalid --webhook address '") + text +
                QStringLiteral("': no fragment (#) is allowed");
        return false;
    }
    return true;
}

bool parseWebhookHeader(const QString& text, QPair<QByteArray, QByteArray>& header,
                        QString& error) {
    static const QRegularExpression token(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$"));
    // The split is at the first colon, so a value may itself contain colons.
    const qsizetype colon = text.indexOf(u':');
    const QString name = colon < 0 ? QString() : text.left(colon).trimmed();
    const QString value = colon < 0 ? QString() : text.mid(colon + 1).trimmed();
    // The name must be a non-empty HTTP token. A CR or LF in the value would start another header
    // line in the request.
    if (colon < 0 || !token.match(name).hasMatch() || value.contains(u'\r') ||
        value.contains(u'\n')) {
        // Only the name part goes into the message, or the first 20 characters when there is no
        // colon.
        error = QStringLiteral("--webhook-header: expected 'Name: value', not '") +
                text.left(colon < 0 ? 20 : colon) + u'\'';
        return false;
    }
    // After the token check the name is all ASCII, so Latin-1 keeps it intact; the value is sent
    // as UTF-8.
    header = {name.toLatin1(), value.toUtf8()};
    return true;
}
