// Entry point of wedgecast-hub, the standalone xPL hub.
#include "common/signal_watcher.h"
#include "hub/xpl_hub.h"
#include "xpl/xpl_options.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("wedgecast-hub"));
    QCoreApplication::setApplicationVersion(QStringLiteral(WEDGECAST_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "A standalone xPL hub: relays xPL datagrams among the xPL applications of this machine.\n"
        "Prints the address and port it relays on as its first line of output."));
    parser.addHelpOption();
    parser.addVersionOption();
    addXplOptions(parser);
    parser.process(app);

    XplNetworkSettings settings;
    QString error;
    if (!readXplOptions(parser, settings, error, true)) {
        std::fprintf(stderr, "wedgecast-hub: %s\n", qPrintable(error));
        return 2;
    }
    XplHub hub(settings);
    if (!hub.start()) {
        std::fprintf(stderr, "wedgecast-hub: %s (is another xPL hub running?)\n",
                     qPrintable(hub.errorString()));
        return 1;
    }
    std::printf("wedgecast-hub: relaying on %s port %u\n",
                qPrintable(settings.interfaceAddress.toString()), unsigned(hub.port()));
    std::fflush(stdout);

    // SIGINT and SIGTERM end the event loop cleanly.
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::stopRequested, &app, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
