#include "app/program_options.h"

#include "app/command_line.h"
#include "app/config_command.h"
#include "app/console.h"
#include "app/settings_file.h"
#include "common/private_folder.h"
#include "mqtt/mqtt_options.h"
#include "xpl/xpl_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QHash>
#include <QUrl>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

// The options the settings file may hold, by their long names.
const QStringList kSettingKeys{
    QStringLiteral("xpl-interface"),
    QStringLiteral("xpl-broadcast"),
    QStringLiteral("xpl-port"),
    QStringLiteral("xpl-remote-config"),
    QStringLiteral("input"),
    QStringLiteral("input-layout"),
    QStringLiteral("input-terminator"),
    QStringLiteral("input-debounce"),
    QStringLiteral("mqtt"),
    QStringLiteral("mqtt-ca"),
    QStringLiteral("mqtt-password-file"),
    QStringLiteral("mqtt-prefix"),
    QStringLiteral("mqtt-discovery-prefix"),
};
const QStringList kRepeatableKeys{QStringLiteral("input")};

void describe(QCommandLineParser& parser) {
    parser.setApplicationDescription(QStringLiteral(
        "Turns scans from a keyboard-wedge barcode reader into xPL barcode.basic messages.\n"
        "Without a command it opens its window and tray icon; records typed into the window\n"
        "(by the reader) are decoded and sent.\n\n"
        "Commands:\n"
        "  decode RECORD   print the serial, symbology and barcode of one keystroke record\n"
        "  config [NAME [VALUE...]]\n"
        "                  list, show or set the xPL configuration (config --help)\n\n"
        "/hide anywhere on the command line keeps the tray icon away.\n\n"
        "Options can also be kept in wedgecast.conf in the configuration folder, one\n"
        "\"option = value\" line each (e.g. mqtt = mqtt://broker); the command line wins."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("headless"),
                      QStringLiteral("Run without window or tray: one keystroke record per line "
                                     "on standard input; ends at end of input or SIGTERM.")});
    parser.addOption({QStringLiteral("config-dir"),
                      QStringLiteral("Folder for source.cfg and the xPL settings (default: the "
                                     "program's folder if writable and not in a system prefix "
                                     "such as /usr or /opt, else $XDG_CONFIG_HOME/wedgecast)."),
                      QStringLiteral("DIR")});
    addXplOptions(parser);
    parser.addOption(
        {QStringLiteral("xpl-remote-config"),
         QStringLiteral("What xPL configuration tools on the network may change: all (default), "
                        "safe (all but SERVER, USERNAME and PASSWORD, which only wedgecast "
                        "config on this machine changes) or off (nothing)."),
         QStringLiteral("all|safe|off")});
    parser.addOption({QStringLiteral("input"),
                      QStringLiteral("Read scans from this reader, grabbed so they type nowhere "
                                     "else: /dev/input/eventN, a /dev/input/by-id or by-path "
                                     "link, auto (every barcode reader found), or a capture "
                                     "file of input events. Repeatable."),
                      QStringLiteral("DEVICE")});
    parser.addOption({QStringLiteral("input-layout"),
                      QStringLiteral("Keyboard layout the readers type with (default us)."),
                      QStringLiteral("LAYOUT[:VARIANT]")});
    parser.addOption({QStringLiteral("input-terminator"),
                      QStringLiteral("Key that ends a reader's record: enter (default) or tab."),
                      QStringLiteral("KEY")});
    parser.addOption({QStringLiteral("input-debounce"),
                      QStringLiteral("Drop a record identical to the reader's previous one "
                                     "within MS milliseconds (default 0: off)."),
                      QStringLiteral("MS")});
    addMqttOptions(parser);
    parser.addOption(
        {QStringLiteral("clear"), QStringLiteral("With config NAME: empty the item.")});
    parser.addPositionalArgument(QStringLiteral("command"),
                                 QStringLiteral("decode RECORD, or config [NAME [VALUE...]]"),
                                 QStringLiteral("[decode RECORD | config ...]"));
}

bool readReaderOptions(const QCommandLineParser& parser, ProgramOptions& options, QString& error) {
    options.readers = parser.values(QStringLiteral("input"));
    const QString layout = parser.value(QStringLiteral("input-layout"));
    if (!layout.isEmpty() && !options.reader.setLayout(layout)) {
        error = u"--input-layout: not a layout name: " + layout;
        return false;
    }
    const QString terminator = parser.value(QStringLiteral("input-terminator"));
    if (!terminator.isEmpty() && !options.reader.setTerminator(terminator)) {
        error = u"--input-terminator: enter or tab, not " + terminator;
        return false;
    }
    const QString debounce = parser.value(QStringLiteral("input-debounce"));
    if (!debounce.isEmpty()) {
        bool ok = false;
        const int ms = debounce.toInt(&ok);
        if (!ok || ms < 0 || ms > 3'600'000) {
            error = u"--input-debounce: milliseconds from 0 to 3600000, not " + debounce;
            return false;
        }
        options.reader.debounceMs = ms;
    }
    return true;
}

// Where in `error` the option `--name` is named, as a whole name; -1 when not.
qsizetype positionOfOption(const QString& error, const QString& name) {
    const QString wanted = u"--" + name;
    for (qsizetype at = error.indexOf(wanted); at >= 0; at = error.indexOf(wanted, at + 1)) {
        const qsizetype end = at + wanted.size();
        if (end == error.size() || !(error.at(end).isLetterOrNumber() || error.at(end) == u'-')) {
            return at;
        }
    }
    return -1;
}

// A value from the settings file is checked with the command line's words; an
// error about it names the file's line (that of the first option it names).
QString placeError(const QString& error, const SettingsFile& file,
                   const QHash<QString, int>& lineOf) {
    qsizetype first = -1;
    int line = 0;
    for (auto it = lineOf.cbegin(); it != lineOf.cend(); ++it) {
        const qsizetype at = positionOfOption(error, it.key());
        if (at >= 0 && (first < 0 || at < first)) {
            first = at;
            line = it.value();
        }
    }
    return line > 0 ? file.where(line) + error : error;
}

// A password in the file is for its owner's eyes only.
QStringList passwordWarnings(const SettingsFile& file) {
    if (!file.groupOrOtherReadable) {
        return {};
    }
    for (const SettingsFile::Line& line : file.lines) {
        if (line.key == u"mqtt" && !QUrl(line.value).password().isEmpty()) {
            return {file.path +
                    QStringLiteral(" holds the MQTT password and others may read it; make it "
                                   "readable by its owner only: chmod 600 ") +
                    file.path};
        }
    }
    return {};
}

}  // namespace

std::optional<ProgramOptions> readCommandLine() {
    QCoreApplication::setApplicationName(QStringLiteral("wedgecast"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WEDGECAST_VERSION));
    ProgramOptions options;
    QString error;
    if (!parseProgramOptions(QCoreApplication::arguments(), options, error)) {
        // A file the program cannot read needs a fix, not the help text: one line.
        writeStderr(u"wedgecast: " + error +
                    (options.unreadableFile ? u"\n"_s : u"\nSee wedgecast --help.\n"_s));
        return std::nullopt;
    }
    for (const QString& warning : std::as_const(options.warnings)) {
        writeStderr(u"wedgecast: warning: " + warning + u'\n');
    }
    return options;
}

bool parseProgramOptions(const QStringList& arguments, ProgramOptions& options, QString& error) {
    QCommandLineParser parser;
    describe(parser);
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return false;
    }
    const QStringList& positional = parser.positionalArguments();
    const bool config = !positional.isEmpty() && positional.first() == u"config";
    if (parser.isSet(QStringLiteral("help")) && config) {
        writeStdout(configCommandHelp());
        ::exit(0);
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }

    // Only words that are neither options nor their values: a folder such as
    // --config-dir /home/me/hide must not turn the tray off.
    options.arguments = parser.positionalArguments();
    options.mode = parser.isSet(QStringLiteral("headless")) ? ProgramOptions::Mode::Headless
                                                            : ProgramOptions::Mode::Desktop;
    if (!config && parser.isSet(QStringLiteral("clear"))) {
        error = QStringLiteral("--clear belongs to the config command");
        return false;
    }
    if (!positional.isEmpty() && positional.first() == u"decode") {
        if (positional.size() != 2) {
            error = QStringLiteral("decode takes exactly one RECORD argument");
            return false;
        }
        options.mode = ProgramOptions::Mode::Decode;
        options.record = positional.at(1);
        return true;
    }
    if (config) {
        options.mode = ProgramOptions::Mode::Config;
        options.configWords = positional.mid(1);
        options.configClear = parser.isSet(QStringLiteral("clear"));
    }
    // Other words are kept only for the "/hide " test.

    options.configDir = chooseConfigDir(parser.value(QStringLiteral("config-dir")),
                                        QCoreApplication::applicationDirPath());

    // The file's settings join the command line as options of their own, so
    // they are checked exactly alike; one the command line gives is left out.
    SettingsFile file;
    if (!readSettingsFile(
            QDir(options.configDir).filePath(QLatin1StringView(SettingsFile::kFileName)),
            kSettingKeys, kRepeatableKeys, file, error)) {
        options.unreadableFile = file.unreadable;
        return false;
    }
    options.warnings = passwordWarnings(file);
    QStringList merged = arguments.mid(0, 1);
    QHash<QString, int> lineOf;
    for (const SettingsFile::Line& line : std::as_const(file.lines)) {
        if (!parser.isSet(line.key)) {
            merged << u"--" + line.key + u'=' + line.value;
            if (!lineOf.contains(line.key)) {
                lineOf.insert(line.key, line.number);
            }
        }
    }
    merged += arguments.mid(1);
    QCommandLineParser settings;
    describe(settings);
    if (!settings.parse(merged)) {
        error = settings.errorText();
        return false;
    }
    if (settings.isSet(QStringLiteral("xpl-remote-config"))) {
        const QString given = settings.value(QStringLiteral("xpl-remote-config"));
        const std::optional<XplRemoteConfig> policy = parseXplRemoteConfig(given);
        if (!policy) {
            error =
                placeError(u"--xpl-remote-config: all, safe or off, not " + given, file, lineOf);
            return false;
        }
        options.remoteConfig = *policy;
    }
    if (!readXplOptions(settings, options.xpl, error) ||
        !readReaderOptions(settings, options, error) ||
        !readMqttOptions(settings, options.mqtt, error)) {
        error = placeError(error, file, lineOf);
        return false;
    }
    // A folder that cannot be made shows up as a warning when a file in it is written.
    makePrivateFolder(options.configDir);
    return true;
}
