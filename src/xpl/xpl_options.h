// The command-line options --xpl-interface, --xpl-broadcast and --xpl-port,
// shared by the wedgecast program and wedgecast-hub.
#pragma once

#include "xpl/xpl_network_settings.h"

#include <QString>

class QCommandLineParser;

// Adds the three options (shown by --help).
void addXplOptions(QCommandLineParser& parser);

// After parsing: the settings, with defaults for options not given. Returns
// false with `error` set ("invalid --xpl-port value 'x': ...") for a bad value.
// `allowPortZero` lets a hub pick a free port (for tests).
bool readXplOptions(const QCommandLineParser& parser, XplNetworkSettings& settings, QString& error,
                    bool allowPortZero = false);
