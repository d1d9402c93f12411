// The folder for the program's control socket, private to the user running
// it: $XDG_RUNTIME_DIR when set (a service's unit sets it to its
// RuntimeDirectory); else /run/user/UID when the login manager made it; else
// TMPDIR/wedgecast-UID (/tmp/wedgecast-UID), which we create 0700. A folder
// that belongs to another user is refused: whoever made it could take our
// socket's place.
#pragma once

#include <QString>
#include <optional>

// The folder, or nothing with `error` set to one line saying why and what to do.
std::optional<QString> privateRuntimeFolder(QString* error);
