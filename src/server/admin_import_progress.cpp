/*
 * Keeps the state of the single import that may run, behind one mutex, so the import's thread can
 * update it while page handlers read it. begin starts a run unless one is running, advance records
 * progress, finish marks the end with its result, and state hands out a copy.
 */
#include "server/admin_import_progress.h"

qint64 AdminImportProgress::State::estimatedRows() const {
    const qint64 rows = imported + skipped;
    if (bytesRead <= 0 || rows == 0) {
        return 0;
    }
    // Scales the rows seen by the share of the file read: 1000 rows after 250000 of 1000000 bytes
    // gives 4000.
    return static_cast<qint64>(static_cast<double>(rows) * static_cast<double>(totalBytes) /
                               static_cast<double>(bytesRead));
}

bool AdminImportProgress::begin(const QString& user, const QString& fileName, qint64 totalBytes,
                                const QDateTime& now) {
    const QMutexLocker lock(&mutex_);
    if (state_.running) {
        return false;
    }
    State next;
    next.running = true;
    next.user = user;
    next.fileName = fileName;
    next.totalBytes = totalBytes;
    next.started = now;
    // A fresh State would drop the last result, so it is carried over explicitly.
    next.result = state_.result;
    state_ = next;
    return true;
}

void AdminImportProgress::advance(qint64 bytesRead, qint64 imported, qint64 skipped) {
    const QMutexLocker lock(&mutex_);
    state_.bytesRead = bytesRead;
    state_.imported = imported;
    state_.skipped = skipped;
}

void AdminImportProgress::finish(const ProductTransfer::ImportResult& result) {
    const QMutexLocker lock(&mutex_);
    state_.running = false;
    state_.imported = result.imported;
    state_.skipped = result.skipped;
    // Set to the total so the progress reads 100 % and the estimate equals the rows counted.
    state_.bytesRead = state_.totalBytes;
    state_.result = result;
}

AdminImportProgress::State AdminImportProgress::state() const {
    const QMutexLocker lock(&mutex_);
    return state_;
}
