// The Home Assistant device id of this installation: made once at random and
// kept in the configuration folder, so the device outlives renames.
#pragma once

#include <QString>

// Reads the id from `path`, or makes one and writes it there. A file that
// cannot be written still gives an id (this run's), with a warning.
QString loadOrMakeDeviceId(const QString& path);
