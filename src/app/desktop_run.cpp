// The desktop program: window, tray icon, dialogs.
#include "app/console.h"
#include "app/dialog_prompts.h"
#include "app/main_window.h"
#include "app/program_options.h"
#include "app/run_modes.h"
#include "app/session.h"
#include "app/signal_watcher.h"
#include "productdb/modxpl.h"
#include "productdb/product_database_client.h"
#include "xpl/udp_xpl_component.h"

#include <QApplication>

int runDesktop(const ProgramOptions& options) {
    // The tray keeps the program alive while its window is hidden; closing the
    // window is what ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    xPL_Template window;
    UdpXplComponent xpl(options.xpl, options.configDir);
    DialogPrompts prompts(&window);
    ProductDatabaseClient products(xpl, prompts);
    Session session(xpl, window, window,
                    StartupOptions{options.arguments, options.configDir,
                                   [] { return QTime::currentTime(); }, &modxPL::InitURLSafe});
    session.setProductLookup(&products);
    QObject::connect(&window, &xPL_Template::decodeClicked, &session.scans(),
                     &ScanHandler::cmdDecode_Click);

    bool ended = false;
    QObject::connect(&window, &xPL_Template::unloading, [&] {
        if (ended) {
            return;
        }
        ended = true;
        session.stop();
        xpl.shutdown();
        QCoreApplication::quit();
    });
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::stopRequested, &window, &QWidget::close);

    if (!session.start()) {
        session.program().Form_Unload();
        writeStderr(u"wedgecast: " + session.program().failure() + u'\n');
        return 1;
    }
    return QApplication::exec();
}
