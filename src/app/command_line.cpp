#include "app/command_line.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

bool commandLineHidesTray(const QStringList& arguments) {
    const QString line = arguments.join(u' ') + u' ';
    return line.contains(QStringLiteral("/hide "), Qt::CaseInsensitive);
}

QString chooseConfigDir(const QString& overrideDir, const QString& executableDir) {
    if (!overrideDir.isEmpty()) {
        return QDir(overrideDir).absolutePath();
    }
    const QFileInfo exeDir(executableDir);
    if (exeDir.isDir() && exeDir.isWritable()) {
        return exeDir.absoluteFilePath();
    }
    // An installed program's folder is not writable: keep settings per user.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/wedgecast");
}
