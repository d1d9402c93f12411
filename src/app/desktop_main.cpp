// Entry point of the desktop program (window and tray). "wedgecast" starts it
// when a display is there; it takes the same options.
#include "app/console.h"
#include "app/no_display.h"
#include "app/program_options.h"
#include "app/run_modes.h"

#include <QApplication>
#include <optional>

int main(int argc, char* argv[]) {
    // A DISPLAY that no X server answers ends here with one line, not Qt's abort.
    std::optional<NoDisplayGuard> noDisplay(std::in_place);
    QApplication app(argc, argv);
    noDisplay.reset();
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
