/*
 * Declares the two repeatable webhook options and turns their values into WebhookSettings,
 * checking each value with the parsers in webhook_settings.
 */
#include "webhook/webhook_options.h"

#include <QCommandLineParser>

void addWebhookOptions(QCommandLineParser& parser) {
    parser.addOption({QStringLiteral("webhook"),
                      QStringLiteral("Also POST each scan's JSON to this http:// or https:// URL "
                                     "(repeatable)."),
                      QStringLiteral("URL")});
    parser.addOption({QStringLiteral("webhook-header"),
                      QStringLiteral("Add this header to every webhook request, e.g. "
                                     "'Authorization: Bearer TOKEN' (repeatable)."),
                      QStringLiteral("'Name: value'")});
}

bool readWebhookOptions(const QCommandLineParser& parser, WebhookSettings& settings,
                        QString& error) {
    const QStringList urls = parser.values(QStringLiteral("webhook"));
    const QStringList headers = parser.values(QStringLiteral("webhook-header"));
    // Headers given without any URL would apply to nothing, so this is an error.
    if (urls.isEmpty() && !headers.isEmpty()) {
        error = QStringLiteral("--webhook-header needs --webhook URL");
        return false;
    }
    for (const QString& text : urls) {
        QUrl url;
        // The first bad value stops the parse; URLs accepted before it stay in `settings`.
        if (!parseWebhookUrl(text, url, error)) {
            return false;
        }
        // A URL given twice is kept once, while headers are appended even when repeated.
        if (!settings.urls.contains(url)) {
            settings.urls.append(url);
        }
    }
    for (const QString& text : headers) {
        QPair<QByteArray, QByteArray> header;
        if (!parseWebhookHeader(text, header, error)) {
            return false;
        }
        settings.headers.append(header);
    }
    return true;
}
