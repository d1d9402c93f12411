// Reading a password or other secret: from the terminal without
// echo (asked twice when it is a new one), or as the first line of standard
// input when that is not a terminal.
#pragma once

#include <QString>
#include <optional>

enum class PasswordPrompt { Once, Confirmed };

// The password, or nothing when input ended or the two entries differ
// (`error` says which).
std::optional<QString> readPassword(const QString& prompt, PasswordPrompt mode, QString* error);
