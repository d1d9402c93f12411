#include "xpl/xpl_remote_config.h"

std::optional<XplRemoteConfig> parseXplRemoteConfig(const QString& text) {
    const QString lower = text.trimmed().toLower();
    if (lower == u"all") {
        return XplRemoteConfig::All;
    }
    if (lower == u"safe") {
        return XplRemoteConfig::Safe;
    }
    if (lower == u"off") {
        return XplRemoteConfig::Off;
    }
    return std::nullopt;
}

QString xplRemoteConfigName(XplRemoteConfig policy) {
    switch (policy) {
        case XplRemoteConfig::All:
            return QStringLiteral("all");
        case XplRemoteConfig::Safe:
            return QStringLiteral("safe");
        case XplRemoteConfig::Off:
            return QStringLiteral("off");
    }
    return {};
}
