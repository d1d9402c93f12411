// The account name of a user, for messages that tell who must own a file.
#pragma once

#include <sys/types.h>
#include <QString>

// The name of `uid` from the account database, else "uid N".
QString userName(uid_t uid);
