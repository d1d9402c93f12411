// How far configuration tools on the network may change our configuration.
// xPL has no authentication: anyone who can send a datagram to the hub can
// send a config.response. `Safe` keeps the items that decide where
// credentials go (and the credentials) for local changes only.
#pragma once

#include <QString>
#include <optional>

enum class XplRemoteConfig {
    All,   // every item, as configuration tools expect
    Safe,  // every item but the guarded ones (see UdpXplComponent::setRemoteConfig)
    Off,   // nothing: only the local config command changes the configuration
};

// "all", "safe" or "off" (any letter case); nothing for anything else.
std::optional<XplRemoteConfig> parseXplRemoteConfig(const QString& text);
QString xplRemoteConfigName(XplRemoteConfig policy);
