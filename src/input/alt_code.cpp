#include "input/alt_code.h"

#include "common/windows1252.h"

namespace {

// Code page 437, codes 128-255.
constexpr char16_t kCp437High[] =
    u"ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    u"└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";
static_assert(sizeof kCp437High / sizeof kCp437High[0] == 129);

}  // namespace

namespace AltCode {

QChar character(const QString& digits) {
    if (digits.isEmpty()) {
        return {};
    }
    int code = 0;
    for (const QChar digit : digits) {
        code = (code * 10 + digit.digitValue()) % 256;
    }
    if (code == 0) {
        return {};
    }
    if (digits.front() == u'0') {
        return Windows1252::toChar(static_cast<unsigned char>(code));
    }
    return code < 128 ? QChar(code) : QChar(kCp437High[code - 128]);
}

}  // namespace AltCode
