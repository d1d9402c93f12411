// The wedgecast command line: what to run and with which settings.
#pragma once

#include "mqtt/mqtt_settings.h"
#include "xpl/xpl_network_settings.h"

#include <QString>
#include <QStringList>
#include <optional>

struct ProgramOptions {
    enum class Mode { Desktop, Headless, Decode };

    Mode mode = Mode::Desktop;
    QString record;          // for decode
    QString configDir;       // resolved folder for "source.cfg" and the xPL settings
    XplNetworkSettings xpl;  // interface, broadcast address, port
    MqttSettings mqtt;       // the MQTT output; off without --mqtt
    QStringList arguments;   // everything after the program name, for the "/hide " test
};

// Names the application (for --help and --version), parses its command line
// and, on a usage error, says so on standard error; nothing then.
std::optional<ProgramOptions> readCommandLine();

// Parses the command line of the running application. Prints help or the
// version and exits for --help / --version. Returns false with `error` set
// for a usage error.
bool parseProgramOptions(ProgramOptions& options, QString& error);
