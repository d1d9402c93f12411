// The program's own xPL configuration items, with their kinds, numbers of
// values and defaults: declared by the program at start-up, and known to the
// config command for a folder whose program has never run.
#pragma once

namespace ConfigItems {

struct Item {
    const char* name;
    const char* kind;
    int maxValues;
    const char* defaultValue;  // written at start-up; null: none
};

// The product database the SERVER item names until configured otherwise.
inline constexpr char kDefaultServer[] = "localhost:8780";

// Declared in this order; remote configuration tools list them so.
inline constexpr Item kItems[] = {
    {"COMMANDS", "OPTION", 16, nullptr},     {"BARCODES", "OPTION", 16, nullptr},
    {"SERVER", "RECONF", 1, kDefaultServer}, {"USERNAME", "OPTION", 1, nullptr},
    {"PASSWORD", "OPTION", 1, nullptr},      {"INTERACTIVE", "OPTION", 1, "Y"},
    {"SERIALNUM", "OPTION", 1, "N"},
};

// Never shown: config.current and the config command give it masked.
inline constexpr char kSecretItem[] = "PASSWORD";
// Where registrations go and with which account: what `--xpl-remote-config
// safe` keeps from configuration tools on the network.
inline constexpr const char* kRegistrationItems[] = {"SERVER", "USERNAME", "PASSWORD"};

// The heartbeat interval, in minutes, until a configuration tool sets one.
inline constexpr short kHeartbeatMinutes = 5;

}  // namespace ConfigItems
