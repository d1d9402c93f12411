// The program without a display: records from standard input, one per line.
#include "app/config_request.h"
#include "app/console.h"
#include "app/headless_shell.h"
#include "app/line_reader.h"
#include "app/program_options.h"
#include "app/program_run.h"
#include "app/reader_inputs.h"
#include "app/run_modes.h"
#include "app/single_instance.h"
#include "app/terminal_prompts.h"
#include "common/signal_watcher.h"

#include <unistd.h>
#include <QCoreApplication>

int runHeadless(const ProgramOptions& options) {
    SingleInstance instance(options.configDir, false);
    if (!instance.claim()) {
        if (!instance.refusal().isEmpty()) {
            writeStderr(u"wedgecast: " + instance.refusal() + u'\n');
            return 1;
        }
        writeStderr(instance.askRunningToShow());
        return 0;
    }

    HeadlessShell shell;
    // On a terminal somebody can answer the "New Product" question.
    TerminalPrompts prompts(::isatty(STDIN_FILENO) == 1);
    ProgramRun run(options, shell, shell, prompts);
    // The config command's changes apply at once, as a configuration tool's would.
    instance.setConfigHandler(
        [&run](const QByteArray& request) { return ConfigRequest::answer(request, run.xpl()); });
    QObject::connect(&run.scans(), &ScanHandler::scanFinished, [](const FinishedScan& scan) {
        writeStdout(HeadlessShell::reportLine(scan));
    });
    if (!run.start()) {
        return 1;
    }
    writeStderr(u"wedgecast: running headless as " + run.program().SourceName +
                u"; one record per line on standard input\n");

    // Asked to stop: pending scans go out at once, without their products.
    // Watching before the reader makes standard input non-blocking, so a stop
    // request always ends the run cleanly and the reader puts the flag back.
    SignalWatcher signals;
    QObject::connect(&signals, &SignalWatcher::stopRequested, &run, &ProgramRun::end);

    LineReader input(STDIN_FILENO);
    // Typed lines name no reader.
    QObject::connect(&input, &LineReader::lineRead, &run.scans(),
                     [&run](const QString& line) { run.scans().submitRecord(line); });
    prompts.attach(&input);
    const std::unique_ptr<ReaderMonitor> monitor = readerMonitorFor(options.readers);
    ReaderInputs readers(options.readers, options.reader, monitor.get());
    QObject::connect(&readers, &ReaderInputs::recordRead, &run.scans(), &ScanHandler::submitRecord);
    // End of every input (standard input and each reader, and no watching for
    // readers to come): scans still waiting for their products finish first.
    bool inputEnded = false;
    const auto endWhenNoInputLeft = [&run, &readers, &inputEnded] {
        if (!inputEnded || readers.count() > 0 || readers.watching()) {
            return;
        }
        if (!run.scans().isBusy()) {
            run.end();
            return;
        }
        QObject::connect(&run.scans(), &ScanHandler::idle, &run, &ProgramRun::end);
    };
    QObject::connect(&input, &LineReader::finished, &run, [&inputEnded, endWhenNoInputLeft] {
        inputEnded = true;
        endWhenNoInputLeft();
    });
    QObject::connect(&readers, &ReaderInputs::sourceFinished, &run, endWhenNoInputLeft);
    return QCoreApplication::exec();
}
