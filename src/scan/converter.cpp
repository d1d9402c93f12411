#include "scan/converter.h"

#include "common/runtime_errors.h"
#include "common/windows1252.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

constexpr QStringView kAlphabet =
    u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-";
constexpr int kScramble = 67;
constexpr qsizetype kGroup = 4;
constexpr int kBitsPerChar = 6;
constexpr int kBitsPerByte = 8;

// Position of each ASCII character in the alphabet, -1 where it is absent.
constexpr std::array<std::int8_t, 128> kValues = [] {
    std::array<std::int8_t, 128> values{};
    values.fill(-1);
    for (qsizetype i = 0; i < kAlphabet.size(); ++i) {
        values[kAlphabet[i].unicode()] = static_cast<std::int8_t>(i);
    }
    return values;
}();

// The 6-bit value of one group position: -1 outside the alphabet, 0 for a
// position past the end of the field (the empty text is found at the start).
std::int32_t charValue(QStringView group, qsizetype j) {
    if (j >= group.size()) {
        return 0;
    }
    const char16_t c = group[j].unicode();
    return c < kValues.size() ? kValues[c] : -1;
}

}  // namespace

namespace Converter {

QString DecodeCueCat(QStringView field) {
    const qsizetype length = field.size();
    // Every group gives three characters before the last group's are dropped.
    QString result((length + kGroup - 1) / kGroup * 3, Qt::Uninitialized);
    QChar* out = result.data();
    qsizetype pad = 0;
    BitString bits;

    for (qsizetype i = 0; i < length; i += kGroup) {
        const qsizetype remaining = length - i;  // characters from this group on
        if (remaining - 1 < kGroup) {
            pad = kGroup + 1 - remaining;  // 5 - k for a last group of k characters
        }
        const QStringView group = field.mid(i, qMin(kGroup, remaining));
        bits.resize(0);
        for (qsizetype j = 0; j < kGroup; ++j) {
            DecToBin(charValue(group, j), kBitsPerChar, bits);
        }
        for (qsizetype s = 0; s < bits.size(); s += kBitsPerByte) {
            const std::int32_t byte = BinToDec(QStringView(bits.data() + s, kBitsPerByte));
            *out++ = Windows1252::toChar(static_cast<unsigned char>(byte ^ kScramble));
        }
    }

    if (pad != 0) {
        qsizetype t = pad * kBitsPerChar;
        t -= t % kBitsPerByte;
        result.chop(t / kBitsPerByte);
    }
    return result;
}

QString DecToBin(std::int32_t value, std::int32_t width) {
    BitString digits;
    DecToBin(value, width, digits);
    return QString(reinterpret_cast<const QChar*>(digits.data()), digits.size());
}

void DecToBin(std::int32_t value, std::int32_t width, BitString& out) {
    // Digits are produced least significant first into a buffer, then copied reversed.
    char16_t digits[32];
    int count = 0;
    while (value > 1) {
        if (value % 2 != 0) {
            digits[count++] = u'1';
            value -= 1;
        } else {
            digits[count++] = u'0';
        }
        value /= 2;
    }
    if (value == 1) {
        digits[count++] = u'1';
    }
    const qsizetype padding = width > count ? width - count : 0;
    const qsizetype start = out.size();
    out.resize(start + padding + count);
    char16_t* p = out.data() + start;
    p = std::fill_n(p, padding, u'0');
    std::reverse_copy(digits, digits + count, p);
}

std::int32_t BinToDec(QStringView digits) {
    // The sum of the weights of the '1' digits, in a type wide enough that it
    // is exact until it leaves the 32-bit range; from there doubling only
    // grows it, so the first step past the limit is the overflow.
    constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
    std::int64_t sum = 0;
    for (const QChar c : digits) {
        sum = sum * 2 + (c == u'1' ? 1 : 0);
        if (sum > kLimit) {
            throw OverflowError();
        }
    }
    return static_cast<std::int32_t>(sum);
}

}  // namespace Converter
