// The topics of one instance: wedgecast/<instance>/scan and .../status.
#pragma once

#include <QString>

namespace MqttTopics {

// The instance part of an xPL identity "vendor-device.instance".
QString instanceOf(const QString& source);
QString scan(const QString& prefix, const QString& instance);
QString status(const QString& prefix, const QString& instance);
// Where one reader's scans go too, with a Home Assistant device per reader:
// <prefix>/<instance>/reader/<key>/scan, the key made from the reader's name.
QString readerScan(const QString& prefix, const QString& instance, const QString& reader);
QString readerKey(const QString& reader);

}  // namespace MqttTopics
