// The character that Alt + keypad digits stand for, as on Windows (which
// readers emulate): with a leading 0 the code is Windows-1252, without one it
// is code page 437; both count modulo 256.
#pragma once

#include <QChar>
#include <QString>

namespace AltCode {

// The character for the typed digits ("0252", "129"); null for none or code 0.
QChar character(const QString& digits);

}  // namespace AltCode
