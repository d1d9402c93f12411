#include "app/source_file.h"

#include <QFile>
#include <QSaveFile>

namespace SourceFile {

QString firstField(const QString& content) {
    qsizetype i = 0;
    while (i < content.size() && content[i] == u' ') {
        ++i;
    }
    if (i < content.size() && content[i] == u'"') {
        const qsizetype close = content.indexOf(u'"', i + 1);
        return close < 0 ? content.mid(i + 1) : content.mid(i + 1, close - i - 1);
    }
    qsizetype end = i;
    while (end < content.size() && content[end] != u',' && content[end] != u'\r' &&
           content[end] != u'\n') {
        ++end;
    }
    return content.mid(i, end - i);
}

std::optional<QString> read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    // The identifier is short; a huge file is not ours to load whole.
    constexpr qint64 kMaxBytes = 4096;
    return firstField(QString::fromUtf8(file.read(kMaxBytes)));
}

bool write(const QString& path, const QString& identifier, QString* error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write((identifier + u"\r\n").toUtf8()) < 0 ||
        !file.commit()) {
        if (error != nullptr) {
            *error = file.errorString();
        }
        return false;
    }
    return true;
}

}  // namespace SourceFile
