// Ends the program processes a test started: SIGTERM first, as a service
// manager would, SIGKILL for one that does not end in time.
#pragma once

#include <QProcess>
#include <memory>
#include <vector>

inline void stopProcesses(std::vector<std::unique_ptr<QProcess>>& processes, int waitMs = 20000) {
    for (const auto& process : processes) {
        if (process->state() != QProcess::NotRunning) {
            process->terminate();
            if (!process->waitForFinished(waitMs)) {
                process->kill();
                process->waitForFinished();
            }
        }
    }
    processes.clear();
}
