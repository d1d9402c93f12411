// The single-byte character set of the reader's fields and of query strings:
// Windows-1252 (equal to Latin-1 except in 0x80-0x9F).
#pragma once

#include <QChar>

namespace Windows1252 {

// The character with single-byte code `code` (0-255). The five codes that
// Windows-1252 leaves undefined map to the C1 control of the same number, as
// Windows itself does, so every code has a character and back.
QChar toChar(unsigned char code);

// The single-byte code of `ch`, or -1 when Windows-1252 cannot represent it.
int toCode(QChar ch);

}  // namespace Windows1252
