// Entry point of the wedgecast program.
#include "app/console.h"
#include "app/decode_command.h"
#include "app/program_options.h"
#include "app/run_modes.h"

#include <QApplication>
#include <QCoreApplication>
#include <memory>

namespace {

constexpr int kUsageError = 2;
constexpr int kNoDisplay = 1;

bool haveDisplay() {
    const bool platformChosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
    return platformChosen || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

void describeApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("wedgecast"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WEDGECAST_VERSION));
}

}  // namespace

int main(int argc, char* argv[]) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    const ProgramOptions::Mode mode = modeFromArguments(arguments);
    if (mode == ProgramOptions::Mode::Desktop && !haveDisplay()) {
        writeStderr(QStringLiteral(
            "wedgecast: no display to show the window on (DISPLAY is not set); "
            "run 'wedgecast --headless' to read records from standard input instead\n"));
        return kNoDisplay;
    }

    std::unique_ptr<QCoreApplication> app;
    if (mode == ProgramOptions::Mode::Desktop) {
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    describeApplication();

    ProgramOptions options;
    QString error;
    if (!parseProgramOptions(options, error)) {
        writeStderr(u"wedgecast: " + error + u"\nSee wedgecast --help.\n");
        return kUsageError;
    }
    switch (options.mode) {
        case ProgramOptions::Mode::Decode:
            writeStdout(decodeCommandOutput(options.record));
            return 0;
        case ProgramOptions::Mode::Headless:
            return runHeadless(options);
        case ProgramOptions::Mode::Desktop:
            break;
    }
    if (mode != ProgramOptions::Mode::Desktop) {
        // Parsed as desktop although the first look said otherwise (an option
        // value that looked like a command): no QApplication was made.
        writeStderr(QStringLiteral("wedgecast: cannot tell which mode to run; see --help\n"));
        return kUsageError;
    }
    return runDesktop(options);
}
