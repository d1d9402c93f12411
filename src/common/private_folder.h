// Making the folders that hold our settings, sockets and queues: each one we
// create is readable by its owner only (0700), whatever the umask; folders
// that already exist are left as they are.
#pragma once

#include <QString>

// Creates `path` and any missing parents, each 0700. False with `error` set
// (naming the folder and why) when one cannot be made.
bool makePrivateFolder(const QString& path, QString* error = nullptr);
