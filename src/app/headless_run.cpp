// The program without a display: records from standard input, one per line.
#include "app/console.h"
#include "app/headless_shell.h"
#include "app/line_reader.h"
#include "app/program_options.h"
#include "app/run_modes.h"
#include "app/session.h"
#include "app/signal_watcher.h"
#include "productdb/headless_prompts.h"
#include "productdb/modxpl.h"
#include "productdb/product_database_client.h"
#include "xpl/udp_xpl_component.h"

#include <unistd.h>
#include <QCoreApplication>

int runHeadless(const ProgramOptions& options) {
    HeadlessShell shell;
    UdpXplComponent xpl(options.xpl, options.configDir);
    HeadlessPrompts prompts;
    ProductDatabaseClient products(xpl, prompts);
    Session session(xpl, shell, shell,
                    StartupOptions{options.arguments, options.configDir,
                                   [] { return QTime::currentTime(); }, &modxPL::InitURLSafe});
    session.setProductLookup(&products);
    QObject::connect(
        &session.scans(), &ScanHandler::scanHandled,
        [](const QString& body, bool sent) { writeStdout(HeadlessShell::reportLine(body, sent)); });

    bool ended = false;
    const auto end = [&] {
        if (ended) {
            return;
        }
        ended = true;
        session.stop();
        xpl.shutdown();
        QCoreApplication::quit();
    };

    if (!session.start()) {
        session.program().Form_Unload();
        writeStderr(u"wedgecast: " + session.program().failure() + u'\n');
        return 1;
    }
    writeStderr(u"wedgecast: running headless as " + session.program().SourceName +
                u"; one record per line on standard input\n");

    LineReader input(STDIN_FILENO);
    QObject::connect(&input, &LineReader::lineRead, &session.scans(), &ScanHandler::submitRecord);
    // End of input: scans still waiting for their products finish first.
    QObject::connect(&input, &LineReader::finished, [&] {
        if (!session.scans().isBusy()) {
            end();
            return;
        }
        QObject::connect(&session.scans(), &ScanHandler::idle, end);
    });
    // Asked to stop: pending scans go out at once, without their products.
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::stopRequested, end);

    return QCoreApplication::exec();
}
