// Entry point of the wedgecast program.
#include "app/decode_command.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace {

constexpr int kUsageError = 2;

void writeOut(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void writeErr(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
}

}  // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("wedgecast"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WEDGECAST_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Turns scans from a keyboard-wedge barcode reader into xPL barcode.basic messages.\n\n"
        "Commands:\n"
        "  decode RECORD   print the serial, symbology and barcode of one keystroke record"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("decode"),
                                 QStringLiteral("[command]"));
    if (!parser.parse(QCoreApplication::arguments())) {
        writeErr(u"wedgecast: " + parser.errorText() + u"\nSee wedgecast --help.\n");
        return kUsageError;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        parser.showHelp(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }

    const QStringList args = parser.positionalArguments();
    if (args.size() == 2 && args.at(0) == u"decode") {
        writeOut(decodeCommandOutput(args.at(1)));
        return 0;
    }
    if (!args.isEmpty() && args.at(0) == u"decode") {
        writeErr(QStringLiteral("wedgecast: decode takes exactly one RECORD argument\n"));
        return kUsageError;
    }
    writeErr(QStringLiteral("wedgecast: no command given; see wedgecast --help\n"));
    return kUsageError;
}
