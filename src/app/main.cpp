// Entry point of the wedgecast program: the decode and config commands and the
// headless mode run here; the desktop program (window and tray) is started in this
// process's place, so that a headless run never loads the GUI libraries.
#include "app/config_command.h"
#include "app/console.h"
#include "app/decode_command.h"
#include "app/no_display.h"
#include "app/program_options.h"
#include "app/run_modes.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kUsageError = 2;
constexpr int kCannotRun = 1;

bool haveDisplay() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
           !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Replaces this process with the desktop program beside this executable.
int execDesktop(char* argv[]) {
    const QString path =
        QCoreApplication::applicationDirPath() + QStringLiteral("/" WEDGECAST_DESKTOP_NAME);
    const QByteArray file = QFile::encodeName(path);
    // argv[0] stays as typed: the window system names the program's windows after it.
    ::execv(file.constData(), argv);
    writeStderr(u"wedgecast: cannot start the desktop program " + path + u": " +
                QString::fromLocal8Bit(std::strerror(errno)) + u'\n');
    return kCannotRun;
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const std::optional<ProgramOptions> options = readCommandLine();
    if (!options) {
        return kUsageError;
    }
    switch (options->mode) {
        case ProgramOptions::Mode::Decode:
            writeStdout(decodeCommandOutput(options->record));
            return 0;
        case ProgramOptions::Mode::Config:
            return runConfigCommand({options->configDir, options->configWords.value(0),
                                     options->configWords.mid(1), options->configClear});
        case ProgramOptions::Mode::Headless:
            return runHeadless(*options);
        case ProgramOptions::Mode::Desktop:
            break;
    }
    if (!haveDisplay()) {
        writeStderr(noDisplayMessage(QStringLiteral("DISPLAY is not set")));
        return kCannotRun;
    }
    return execDesktop(argv);
}
