// The topics of one instance: wedgecast/<instance>/scan and .../status.
#pragma once

#include <QString>

namespace MqttTopics {

// The instance part of an xPL identity "vendor-device.instance".
QString instanceOf(const QString& source);
QString scan(const QString& prefix, const QString& instance);
QString status(const QString& prefix, const QString& instance);

}  // namespace MqttTopics
