// Form encoding of query-string values: the 62 ASCII letters and digits pass,
// a space becomes "+", every other character "%XX" of its Windows-1252 code;
// a character that Windows-1252 lacks is sent as "?" ("%3F"), as Windows
// itself writes it in a single-byte text, so the rest of the text still goes.
#pragma once

#include <QString>
#include <array>

namespace modxPL {

// Entry per Windows-1252 code: true when that character passes unchanged.
// Filled by InitURLSafe at start-up; read only by URLEncode.
extern std::array<bool, 256> URLSafe;

// Fills URLSafe: letters and digits yes, everything else no. Calling it again
// leaves the same table.
void InitURLSafe();

// The form-encoded text. Throws OverflowError for a text of 32,767 UTF-16
// units or more (lengths are 16-bit signed in this encoder).
QString URLEncode(const QString& text);

}  // namespace modxPL
