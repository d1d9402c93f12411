// An xPL message filter "type.vendor.device.instance.class.type", where "*"
// matches anything in its part (case-insensitive).
#pragma once

#include "xpl/xpl_message.h"

#include <QString>
#include <array>
#include <optional>

class XplFilter {
public:
    // Nothing when the pattern does not have six non-empty parts.
    static std::optional<XplFilter> parse(const QString& pattern);

    bool matches(const XplMessage& message) const;
    QString text() const;

private:
    std::array<QByteArray, 6> parts_;
};
