// Defines the logging category of the MQTT output.
#include "mqtt/mqtt_log.h"

Q_LOGGING_CATEGORY(lcMqtt, "wedgecast.mqtt", QtInfoMsg)
