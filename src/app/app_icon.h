// The program's 16 x 16 icon (window and tray): a small barcode, drawn here
// so that no binary picture has to be kept in the source tree. The package
// installs the same drawing as packaging/wedgecast.svg: change both together.
#pragma once

#include <QIcon>

QIcon appIcon();
