// Root changing the settings of a program that runs as another user (the
// service's folder, /var/lib/wedgecast) acts as that folder's owner, so every
// file it writes there belongs to the program that reads it: never a
// root-owned file the service cannot read.
#pragma once

#include <QString>

// Run as root with `folder` owned by another user: becomes that user (its
// groups, or the folder's group when it has no account entry) for good.
// Otherwise nothing. False with `error` set when the switch fails.
bool actAsFolderOwner(const QString& folder, QString* error);
