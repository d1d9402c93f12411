#include "app/settings_file.h"

#include "common/user_name.h"

#include <unistd.h>
#include <QFile>
#include <QHash>

QString SettingsFile::where(int number) const {
    return path + QStringLiteral(" line ") + QString::number(number) + QStringLiteral(": ");
}

bool readSettingsFile(const QString& path, const QStringList& keys, const QStringList& repeatable,
                      SettingsFile& file, QString& error) {
    file = SettingsFile{path, {}, false};
    QFile in(path);
    if (!in.exists()) {
        return true;
    }
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
        const QString name = userName(::geteuid());
        error = QStringLiteral(
                    "cannot read %1 (%2); it must be readable by %3, who runs the "
                    "program: chown %3 %1; chmod 600 %1")
                    .arg(path, in.errorString(), name);
        file.unreadable = true;
        return false;
    }
    file.groupOrOtherReadable =
        (in.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther)) != 0;
    const QStringList lines = QString::fromUtf8(in.readAll()).split(u'\n');
    QHash<QString, int> firstLine;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        const qsizetype equals = line.indexOf(u'=');
        const QString key = line.left(equals).trimmed();
        if (equals < 0 || key.isEmpty()) {
            error = file.where(number) + QStringLiteral("expected key = value");
            return false;
        }
        if (!keys.contains(key)) {
            error = file.where(number) + QStringLiteral("unknown setting '") + key +
                    QStringLiteral("'; known: ") + keys.join(QStringLiteral(", "));
            return false;
        }
        if (firstLine.contains(key) && !repeatable.contains(key)) {
            error = file.where(number) + key + QStringLiteral(" is set twice (first on line ") +
                    QString::number(firstLine.value(key)) + u')';
            return false;
        }
        firstLine.insert(key, number);
        file.lines.append({number, key, line.sliced(equals + 1).trimmed()});
    }
    return true;
}
