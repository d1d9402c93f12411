// The command-line options of the MQTT output: --mqtt URL, --mqtt-ca,
// --mqtt-password-file, --mqtt-prefix, --mqtt-discovery-prefix, --mqtt-ha-tags and
// --mqtt-ha-per-reader.
#pragma once

#include "mqtt/mqtt_settings.h"

#include <QString>

class QCommandLineParser;

// Adds the options (shown by --help).
void addMqttOptions(QCommandLineParser& parser);

// After parsing: the settings (not enabled without --mqtt). False with `error`
// naming the option for a bad value; the password is never part of it.
bool readMqttOptions(const QCommandLineParser& parser, MqttSettings& settings, QString& error);
