// Decoding of the reader's scrambled fields. Each field character carries six
// bits (alphabet a-z A-Z 0-9 + -); every eight bits form one byte, exclusive-or
// 67, of the field's Windows-1252 text.
#pragma once

#include <QString>
#include <QStringView>
#include <QVarLengthArray>
#include <cstdint>

namespace Converter {

// The decoded text of one field. Accepts any text; characters outside the
// alphabet count as 'a', and the bits of an incomplete last group that the
// field did not carry are dropped.
QString DecodeCueCat(QStringView field);

// The base-2 digits of `value`, most significant first, with '0's put in front
// up to `width` characters. Zero and negative values give only the padding.
QString DecToBin(std::int32_t value, std::int32_t width);
// Bit strings as the decoder builds them: on the stack, no allocation per call.
using BitString = QVarLengthArray<char16_t, 32>;
// The same digits as DecToBin above, appended to `out`.
void DecToBin(std::int32_t value, std::int32_t width, BitString& out);

// The integer whose base-2 digits are `digits` ('1' is one, anything else zero).
// Throws OverflowError when the value exceeds the 32-bit signed range.
std::int32_t BinToDec(QStringView digits);

}  // namespace Converter
