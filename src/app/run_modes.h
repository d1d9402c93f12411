// The program's two ways of running, each with its own event loop.
#pragma once

struct ProgramOptions;

// Window and tray; needs a QApplication. Returns the process exit code.
int runDesktop(const ProgramOptions& options);

// No display: records from standard input; needs a QCoreApplication.
int runHeadless(const ProgramOptions& options);

// Exit code of either when every reader named with --input failed at start
// and none is waited for: the command line names nothing readable, as a
// usage error would.
inline constexpr int kNoReader = 2;
