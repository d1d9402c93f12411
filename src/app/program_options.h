// The wedgecast command line: what to run and with which settings.
#pragma once

#include "input/reader_options.h"
#include "mqtt/mqtt_settings.h"
#include "xpl/xpl_network_settings.h"
#include "xpl/xpl_remote_config.h"

#include <QString>
#include <QStringList>
#include <optional>

struct ProgramOptions {
    enum class Mode { Desktop, Headless, Decode, Config };

    Mode mode = Mode::Desktop;
    QString record;            // for decode
    QStringList configWords;   // for config: the item's name and its new values
    bool configClear = false;  // for config: empty the item
    QString configDir;         // resolved folder for "source.cfg" and the xPL settings
    XplNetworkSettings xpl;    // interface, broadcast address, port
    XplRemoteConfig remoteConfig = XplRemoteConfig::All;  // what configuration tools may change
    QStringList readers;                                  // --input devices and captures
    ReaderOptions reader;                                 // how their keys become records
    MqttSettings mqtt;                                    // the MQTT output; off without --mqtt
    QStringList arguments;        // the words that are not options or their values, for "/hide "
    QStringList warnings;         // to say on standard error before running
    bool unreadableFile = false;  // the error is the settings file's, not the command line's
};

// Names the application (for --help and --version), parses its command line
// and, on a usage error, says so on standard error; nothing then.
std::optional<ProgramOptions> readCommandLine();

// Parses a command line (`arguments` with the program name first) and, unless
// it asks for decode, the settings file in the configuration folder (see
// settings_file.h): an option on the command line wins over the file's line.
// Prints help or the version and exits for --help / --version. Returns false
// with `error` set for a usage error (one in the file names its path and
// line). Creates the configuration folder.
bool parseProgramOptions(const QStringList& arguments, ProgramOptions& options, QString& error);
