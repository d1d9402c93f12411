// The rules for configuration values.
#include "xpl/xpl_config_rules.h"

#include "xpl/xpl_names.h"

#include <QByteArray>
#include <QList>

namespace xpl {

namespace {

// Stripped before the name is checked and put back after. When isValidName accepts "kitchen", both
// "kitchen" and " XPL-Group.Kitchen" give "xpl-group.kitchen".
constexpr QByteArrayView kGroupPrefix("xpl-group.");

bool anyOr(QByteArrayView part, bool (*valid)(QByteArrayView)) {
    // The wildcard "*" passes whatever its validator says; any other part must satisfy the
    // validator.
    return part == "*" || valid(part);
}

}  // namespace

bool isAcceptableItemValue(const QString& value, int maxValues) {
    // Multi-valued items get 64 bytes and single-valued ones 255. A 70-byte value is acceptable
    // for an item of maxValues 1 but not for one of 16.
    const qsizetype limit = maxValues > 1 ? kMaxListValueBytes : kMaxSingleValueBytes;
    // A UTF-8 text is never shorter than its UTF-16 form: the first test bounds the second.
    return value.size() <= limit && !value.contains(u'\n') && !value.contains(u'\r') &&
           value.toUtf8().size() <= limit;
}

bool isAcceptableSecretValue(const QString& value) {
    // Only the exact mask is refused; any other text, the empty one included, is accepted here.
    return value != QLatin1StringView(kSecretMask);
}

bool isValidInterval(int minutes) {
    return minutes >= kMinIntervalMinutes && minutes <= kMaxIntervalMinutes;
}

QString normalizedGroup(QByteArrayView value) {
    QByteArray group = value.toByteArray().trimmed().toLower();
    if (group.startsWith(kGroupPrefix)) {
        group = group.sliced(kGroupPrefix.size());
    }
    return isValidName(group) ? QString::fromUtf8(kGroupPrefix.toByteArray() + group) : QString();
}

QString normalizedFilter(QByteArrayView value) {
    const QByteArray text = value.toByteArray().trimmed().toLower();
    const QList<QByteArray> parts = text.split('.');
    // The size test runs first, so "xpl-cmnd.*.*.*.x10" with five parts fails before any validator
    // is called.
    const bool valid = parts.size() == 6 && anyOr(parts[0], isValidMessageType) &&
                       anyOr(parts[1], isValidVendorOrDevice) &&
                       anyOr(parts[2], isValidVendorOrDevice) && anyOr(parts[3], isValidInstance) &&
                       anyOr(parts[4], isValidSchemaPart) && anyOr(parts[5], isValidSchemaPart);
    // The trimmed, lower-cased text is returned as it stands, not rebuilt from its parts.
    return valid ? QString::fromUtf8(text) : QString();
}

}  // namespace xpl
