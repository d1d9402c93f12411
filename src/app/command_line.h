// Reading the program's command line: the "/hide " tray switch, which may
// stand anywhere among its words, and where the configuration folder is.
#pragma once

#include <QString>
#include <QStringList>

// True when the command line's words (the arguments that are not options or
// option values, joined by spaces) with one space appended hold "/hide " in
// any letter case.
bool commandLineHidesTray(const QStringList& arguments);

// True for a folder in a system prefix, where installed programs live: /usr
// (and /usr/local), /opt, /bin, /sbin, /lib, /lib64, /snap, /app, /nix, or
// below one of them.
bool isSystemFolder(const QString& folder);

// The folder for "source.cfg" and the xPL settings: `overrideDir` when given;
// else the executable's folder when it is writable and not a system folder (a
// program run from its build tree or unpacked into a folder of its own);
// else $XDG_CONFIG_HOME/wedgecast (~/.config/wedgecast).
QString chooseConfigDir(const QString& overrideDir, const QString& executableDir);
