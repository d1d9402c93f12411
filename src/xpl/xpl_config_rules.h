// What a configuration value may be, wherever it comes from: a configuration
// tool's config.response, the settings file or the program itself. The limits
// keep every item of a config.current reply, with all its values, within one
// xPL datagram.
#pragma once

#include <QByteArrayView>
#include <QString>

namespace xpl {

// Groups and filters a configuration holds at most.
constexpr int kMaxGroups = 16;
constexpr int kMaxFilters = 16;

// Longest value, in UTF-8 bytes, of an item that holds several values (sixteen
// of them under a 16-character name fit one datagram with room to spare) and
// of a single-valued item.
constexpr qsizetype kMaxListValueBytes = 64;
constexpr qsizetype kMaxSingleValueBytes = 255;

// What config.current and config.list show for a secret item (PASSWORD) that
// holds a value; a config.response that gives exactly this keeps the stored
// value, so a tool that writes back everything it read changes nothing. A
// secret item never takes it as a value of its own (see
// isAcceptableSecretValue): no real secret can be mistaken for it.
inline constexpr char kSecretMask[] = "********";

// A value a secret item may newly take: anything but the mask.
bool isAcceptableSecretValue(const QString& value);

// A value an item of `maxValues` values may hold: one line, within the length above.
bool isAcceptableItemValue(const QString& value, int maxValues);

// A heartbeat interval we accept, in minutes.
bool isValidInterval(int minutes);

// "xpl-group.name" in lower case, from "name" or "xpl-group.name" in any case;
// empty when the name is not valid.
QString normalizedGroup(QByteArrayView value);

// A filter "type.vendor.device.instance.class.type" in lower case, each part
// "*" or valid for its place; empty when it is not one.
QString normalizedFilter(QByteArrayView value);

}  // namespace xpl
