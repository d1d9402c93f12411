// The program's xPL identifier, "vendor-device.instance": how a new one is
// made and what a valid one looks like.
#pragma once

#include <QString>
#include <QTime>

namespace SourceIdentity {

inline constexpr char kVendorDevice[] = "ORVEN-SKANDO";

// "ORVEN-SKANDO." + the first 10 characters of `hostText` + "hhmmss" of `now`.
QString make(const QString& hostText, const QTime& now);

// True for an identifier xPL accepts (letter case is free: it goes lowercase on the wire).
bool isValid(const QString& identifier);

}  // namespace SourceIdentity
