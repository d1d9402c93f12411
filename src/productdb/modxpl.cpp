#include "productdb/modxpl.h"

#include "common/runtime_errors.h"
#include "common/windows1252.h"

namespace modxPL {

std::array<bool, 256> URLSafe{};

namespace {

void fill(int first, int last, bool safe) {
    for (int code = first; code <= last; ++code) {
        URLSafe[static_cast<std::size_t>(code)] = safe;
    }
}

constexpr int kMaxLength = 32766;  // the largest 16-bit signed length that still counts on
constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";
// What Windows puts in a single-byte text for a character its code page lacks.
constexpr int kUnmappable = '?';

}  // namespace

void InitURLSafe() {
    fill(0, 47, false);
    fill(48, 57, true);  // 0-9
    fill(58, 64, false);
    fill(65, 90, true);  // A-Z
    fill(91, 96, false);
    fill(97, 122, true);  // a-z
    fill(123, 255, false);
}

QString URLEncode(const QString& text) {
    if (text.size() > kMaxLength) {
        throw OverflowError();
    }
    QString result(text.size() * 3, Qt::Uninitialized);
    QChar* out = result.data();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text[i];
        if (ch == u' ') {
            *out++ = u'+';
            continue;
        }
        int code = Windows1252::toCode(ch);
        if (code < 0) {
            code = kUnmappable;
            if (ch.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
                ++i;  // one character, one "?"
            }
        }
        if (URLSafe[static_cast<std::size_t>(code)]) {
            *out++ = ch;
        } else {
            *out++ = u'%';
            *out++ = kHexDigits[code >> 4];
            *out++ = kHexDigits[code & 0xF];
        }
    }
    result.truncate(static_cast<qsizetype>(out - result.constData()));
    return result;
}

}  // namespace modxPL
