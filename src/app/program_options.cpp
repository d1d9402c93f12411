#include "app/program_options.h"

#include "app/command_line.h"
#include "app/console.h"
#include "mqtt/mqtt_options.h"
#include "xpl/xpl_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>

namespace {

void describe(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Turns scans from a keyboard-wedge barcode reader into xPL barcode.basic messages.\n"
        "Without a command it opens its window and tray icon; records typed into the window\n"
        "(by the reader) are decoded and sent.\n\n"
        "Commands:\n"
        "  decode RECORD   print the serial, symbology and barcode of one keystroke record\n\n"
        "/hide anywhere on the command line keeps the tray icon away."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("headless"),
                      QStringLiteral("Run without window or tray: one keystroke record per line "
                                     "on standard input; ends at end of input or SIGTERM.")});
    parser.addOption({QStringLiteral("config-dir"),
                      QStringLiteral("Folder for source.cfg and the xPL settings (default: the "
                                     "program's folder if writable, else "
                                     "$XDG_CONFIG_HOME/wedgecast)."),
                      QStringLiteral("DIR")});
    addXplOptions(parser);
    addMqttOptions(parser);
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("decode RECORD"),
                                 QStringLiteral("[decode RECORD]"));
}

}  // namespace

std::optional<ProgramOptions> readCommandLine() {
    QCoreApplication::setApplicationName(QStringLiteral("wedgecast"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WEDGECAST_VERSION));
    ProgramOptions options;
    QString error;
    if (!parseProgramOptions(options, error)) {
        writeStderr(u"wedgecast: " + error + u"\nSee wedgecast --help.\n");
        return std::nullopt;
    }
    return options;
}

bool parseProgramOptions(ProgramOptions& options, QString& error) {
    QCommandLineParser parser;
    describe(parser);
    const QStringList all = QCoreApplication::arguments();
    if (!parser.parse(all)) {
        error = parser.errorText();
        return false;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }

    options.arguments = all.mid(1);
    options.mode = parser.isSet(QStringLiteral("headless")) ? ProgramOptions::Mode::Headless
                                                            : ProgramOptions::Mode::Desktop;
    const QStringList positional = parser.positionalArguments();
    if (!positional.isEmpty() && positional.first() == u"decode") {
        if (positional.size() != 2) {
            error = QStringLiteral("decode takes exactly one RECORD argument");
            return false;
        }
        options.mode = ProgramOptions::Mode::Decode;
        options.record = positional.at(1);
        return true;
    }
    // Other words are kept only for the "/hide " test, which looks at the whole line.

    if (!readXplOptions(parser, options.xpl, error) ||
        !readMqttOptions(parser, options.mqtt, error)) {
        return false;
    }
    options.configDir = chooseConfigDir(parser.value(QStringLiteral("config-dir")),
                                        QCoreApplication::applicationDirPath());
    // A folder that cannot be made shows up as a warning when a file in it is written.
    QDir().mkpath(options.configDir);
    return true;
}
