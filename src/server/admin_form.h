// Small pieces the admin page's pages share: form fields in and out, counts
// and times as people read them, where a form may return to, log-safe text.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

namespace AdminForm {

// A browser's form fields: "+" for a space, "%XX" for UTF-8 bytes.
QHash<QString, QString> formFields(QByteArrayView encoded);
QByteArray formEncoded(const QString& text);
// Every value of the field `name` (a form may repeat one), in order.
QStringList formValues(QByteArrayView encoded, const QString& name);
// "1 lookup", "2 lookups", "12,345 products".
QString counted(qint64 count, const QString& noun);
// "2026-12-13 06:10 UTC".
QString when(const QDateTime& time);
// Where a form returns to: a page of the products list, and nothing else (a
// header value must never carry a line break or a foreign address).
QByteArray backTo(const QString& back);
// At most 64 characters, control characters replaced.
QString loggable(const QString& text);

}  // namespace AdminForm
