#include "app/runtime_folder.h"

#include "common/user_name.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

namespace {

// True when `path` is a folder of ours (not a link) that nobody else may
// enter; else `error` says why.
bool isPrivateFolder(const QString& path, QString* error) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
        *error = QStringLiteral("cannot use %1 for the control socket: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *error = QStringLiteral(
                     "%1 is not a folder, so the control socket cannot go there; "
                     "remove it or set XDG_RUNTIME_DIR to a private folder of yours")
                     .arg(path);
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        *error = QStringLiteral(
                     "%1 belongs to %2, not to %3: whoever made it could take the "
                     "control socket's place; remove it (as root) or set "
                     "XDG_RUNTIME_DIR to a private folder of yours")
                     .arg(path, userName(info.st_uid), userName(::geteuid()));
        return false;
    }
    if ((info.st_mode & 077) != 0 && ::chmod(QFile::encodeName(path).constData(), 0700) != 0) {
        *error = QStringLiteral("%1 is open to other users and cannot be made private: %2")
                     .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

}  // namespace

std::optional<QString> privateRuntimeFolder(QString* error) {
    const QString given = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!given.isEmpty()) {
        return isPrivateFolder(given, error) ? std::optional(given) : std::nullopt;
    }
    const QString session = QStringLiteral("/run/user/%1").arg(::geteuid());
    QString ignored;
    if (QDir(session).exists() && isPrivateFolder(session, &ignored)) {
        return session;
    }
    const QString own = QDir::tempPath() + QStringLiteral("/wedgecast-%1").arg(::geteuid());
    if (::mkdir(QFile::encodeName(own).constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("cannot create %1 for the control socket: %2")
                     .arg(own, QString::fromLocal8Bit(std::strerror(errno)));
        return std::nullopt;
    }
    return isPrivateFolder(own, error) ? std::optional(own) : std::nullopt;
}
