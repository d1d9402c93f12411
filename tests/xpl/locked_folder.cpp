// Locking a folder against new files.
#include "locked_folder.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <QFile>

namespace {

// Sets or clears the immutable flag, which keeps even root from adding files.
bool setImmutable(const QString& folder, bool on) {
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

bool lockFolder(const QString& folder, bool on) {
    const bool root = geteuid() == 0;
    const QFile::Permissions owner = QFile::ReadOwner | QFile::ExeOwner;
    // An immutable folder's permissions cannot change: they go first on, last off.
    if (!on && root && !setImmutable(folder, false)) {
        return false;
    }
    if (!QFile::setPermissions(folder, on ? owner : owner | QFile::WriteOwner)) {
        return false;
    }
    return !on || !root || setImmutable(folder, true);
}
