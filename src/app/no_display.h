// When there is no display to open the window on: one line that says so and
// points to --headless, and a guard that turns Qt's abort into that line.
#pragma once

#include <QString>

// "wedgecast: no display to show the window on (REASON); run 'wedgecast
// --headless' ..." with a line end.
QString noDisplayMessage(const QString& reason);

// While it lives (around the construction of the QApplication), a window
// system that cannot be reached (a DISPLAY that no X server answers, as left
// over from an SSH session) ends the process with noDisplayMessage and status
// 1 instead of Qt's abort. Qt's own platform messages are held back meanwhile
// and passed on when the window system is there.
class NoDisplayGuard {
  public:
    NoDisplayGuard();
    ~NoDisplayGuard();
    NoDisplayGuard(const NoDisplayGuard&) = delete;
    NoDisplayGuard& operator=(const NoDisplayGuard&) = delete;
};
