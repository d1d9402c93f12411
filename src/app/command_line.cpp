#include "app/command_line.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <algorithm>

bool commandLineHidesTray(const QStringList& arguments) {
    const QString line = arguments.join(u' ') + u' ';
    return line.contains(QStringLiteral("/hide "), Qt::CaseInsensitive);
}

bool isSystemFolder(const QString& folder) {
    static const QStringList prefixes{
        QStringLiteral("/usr"),  QStringLiteral("/opt"), QStringLiteral("/bin"),
        QStringLiteral("/sbin"), QStringLiteral("/lib"), QStringLiteral("/lib64"),
        QStringLiteral("/snap"), QStringLiteral("/app"), QStringLiteral("/nix"),
    };
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    const QString path = canonical.isEmpty() ? QDir::cleanPath(folder) : canonical;
    return std::any_of(prefixes.cbegin(), prefixes.cend(), [&path](const QString& prefix) {
        return path == prefix || path.startsWith(prefix + u'/');
    });
}

QString chooseConfigDir(const QString& overrideDir, const QString& executableDir) {
    if (!overrideDir.isEmpty()) {
        return QDir(overrideDir).absolutePath();
    }
    const QFileInfo exeDir(executableDir);
    if (exeDir.isDir() && exeDir.isWritable() && !isSystemFolder(executableDir)) {
        return exeDir.absoluteFilePath();
    }
    // An installed program (even run by root, who may write there): settings per user.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/wedgecast");
}
