// Where the webhook output posts each scan, and the headers it adds.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

struct WebhookSettings {
    QList<QUrl> urls;                              // http:// or https://; none: off
    QList<QPair<QByteArray, QByteArray>> headers;  // added to every request
};

// An http:// or https:// URL with a host. False with `error` saying why.
bool parseWebhookUrl(const QString& text, QUrl& url, QString& error);
// "Name: value", the name an HTTP token, neither with a line break. False with
// `error` saying why.
bool parseWebhookHeader(const QString& text, QPair<QByteArray, QByteArray>& header, QString& error);
