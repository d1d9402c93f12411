// The desktop program: window, tray icon, dialogs.
#include "app/config_request.h"
#include "app/console.h"
#include "app/dialog_prompts.h"
#include "app/main_window.h"
#include "app/program_options.h"
#include "app/program_run.h"
#include "app/reader_inputs.h"
#include "app/run_modes.h"
#include "app/single_instance.h"
#include "common/signal_watcher.h"

#include <QApplication>

int runDesktop(const ProgramOptions& options) {
    // A second program on this folder would share the first one's identity:
    // bring the first one's window up instead.
    SingleInstance instance(options.configDir, true);
    if (!instance.claim()) {
        if (!instance.refusal().isEmpty()) {
            writeStderr(u"wedgecast: " + instance.refusal() + u'\n');
            return 1;
        }
        writeStderr(instance.askRunningToShow());
        return 0;
    }

    // The tray keeps the program alive while its window is hidden; closing the
    // window is what ends it.
    QApplication::setQuitOnLastWindowClosed(false);

    xPL_Template window;
    DialogPrompts prompts(&window);
    ProgramRun run(options, window, window, prompts);
    // The config command's changes apply at once, as a configuration tool's would.
    instance.setConfigHandler(
        [&run](const QByteArray& request) { return ConfigRequest::answer(request, run.xpl()); });
    QObject::connect(&window, &xPL_Template::decodeClicked, &run.scans(),
                     &ScanHandler::cmdDecode_Click);
    QObject::connect(&window, &xPL_Template::unloading, &run, &ProgramRun::end);
    QObject::connect(&instance, &SingleInstance::showRequested, &window,
                     &xPL_Template::mPopRestore_Click);
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::stopRequested, &window, &QWidget::close);

    if (!run.start()) {
        return 1;
    }
    const std::unique_ptr<ReaderMonitor> monitor = readerMonitorFor(options.readers);
    ReaderInputs readers(options.readers, options.reader, monitor.get());
    QObject::connect(&readers, &ReaderInputs::recordRead, &run.scans(), &ScanHandler::submitRecord);
    QObject::connect(
        &readers, &ReaderInputs::sourceFinished, &window,
        [&window](const QString& name) { window.trayNotify(u"Reader lost: " + name); });
    QObject::connect(&readers, &ReaderInputs::readerAdded, &window, [&window](const QString& name) {
        window.trayNotify(u"Reader ready: " + name);
    });
    return QApplication::exec();
}
