#include "app/folder_owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <cerrno>
#include <cstring>

bool actAsFolderOwner(const QString& folder, QString* error) {
    struct stat info {};
    if (::geteuid() != 0 || ::stat(QFile::encodeName(folder).constData(), &info) != 0 ||
        info.st_uid == 0) {
        return true;  // a folder that does not exist yet is made by whoever runs us
    }
    const passwd* owner = ::getpwuid(info.st_uid);
    const gid_t group = owner != nullptr ? owner->pw_gid : info.st_gid;
    const bool groupsSet =
        owner != nullptr ? ::initgroups(owner->pw_name, group) == 0 : ::setgroups(0, nullptr) == 0;
    if (!groupsSet || ::setresgid(group, group, group) != 0 ||
        ::setresuid(info.st_uid, info.st_uid, info.st_uid) != 0) {
        *error = QStringLiteral(
                     "cannot act as %1, the owner of %2 (%3); run the command as that "
                     "user instead (runuser -u %1 -- wedgecast config ...)")
                     .arg(owner != nullptr ? QString::fromLocal8Bit(owner->pw_name)
                                           : QString::number(info.st_uid),
                          folder, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}
