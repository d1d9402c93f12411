// Folders that refuse new files, for tests of what happens when a file cannot
// be written: by permissions, and for root by the immutable flag.
#pragma once

#include <QString>

// Makes `folder` refuse new files (on) or take them again (off). False when
// that fails (a file system without the immutable flag, run as root).
bool lockFolder(const QString& folder, bool on);
