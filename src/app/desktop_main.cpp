// Entry point of the desktop program (window and tray). "wedgecast" starts it
// when a display is there; it takes the same options.
#include "app/console.h"
#include "app/program_options.h"
#include "app/run_modes.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const std::optional<ProgramOptions> options = readCommandLine();
    if (!options) {
        return 2;
    }
    if (options->mode != ProgramOptions::Mode::Desktop) {
        writeStderr(
            QStringLiteral("wedgecast: the desktop program takes no command and no "
                           "--headless; run wedgecast for those\n"));
        return 2;
    }
    return runDesktop(*options);
}
