#include "common/private_folder.h"

#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

bool makePrivateFolder(const QString& path, QString* error) {
    const QString absolute = QDir::cleanPath(QDir(path).absolutePath());
    if (QFileInfo(absolute).isDir()) {
        return true;
    }
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute && !makePrivateFolder(parent, error)) {
        return false;
    }
    if (::mkdir(QFile::encodeName(absolute).constData(), 0700) != 0 && errno != EEXIST) {
        if (error != nullptr) {
            *error = QStringLiteral("cannot create folder %1: %2")
                         .arg(absolute, QString::fromLocal8Bit(std::strerror(errno)));
        }
        return false;
    }
    return true;
}
