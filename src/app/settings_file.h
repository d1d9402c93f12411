// The program's settings file, "wedgecast.conf" in the configuration folder:
// "key = value" lines whose keys are long option names without the dashes, so
// a service keeps in it what a command line would say. Blank lines and lines
// starting with '#' are ignored. This reads the lines; their values are
// checked as command-line options are (see program_options.h).
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct SettingsFile {
    static constexpr char kFileName[] = "wedgecast.conf";

    struct Line {
        int number = 0;  // 1-based
        QString key;
        QString value;  // surrounding white space removed
    };

    QString path;
    QList<Line> lines;
    bool groupOrOtherReadable = false;
    bool unreadable = false;  // the file exists but could not be read

    // "PATH line N: " for messages about a line.
    QString where(int number) const;
};

// Reads `path`; a missing file has no lines. Only `keys` are known, each at
// most once but for those in `repeatable`. False with `error` naming the file
// and line for a line that is no "key = value", an unknown key or a key set
// twice, and for a file that cannot be read.
bool readSettingsFile(const QString& path, const QStringList& keys, const QStringList& repeatable,
                      SettingsFile& file, QString& error);
