// "wedgecast config [NAME [VALUE...]]": lists, shows or sets the xPL
// configuration of the program that uses a configuration folder. A running
// program gets a change through its single-instance socket and applies it as
// a configuration tool's config.response, at once; otherwise the settings
// file is written, for its next start.
#pragma once

#include <QString>
#include <QStringList>

struct ConfigCommandOptions {
    QString configDir;
    QString name;        // empty: list every item
    QStringList values;  // with `name`: the new values
    bool clear = false;  // empty the item
};

// What "wedgecast config --help" prints.
QString configCommandHelp();

// Runs the command, writing to standard output and standard error. Returns
// the exit status: 0 done, 1 refused or failed.
int runConfigCommand(const ConfigCommandOptions& options);
