// The admin page's import while it runs on a thread of its own: how far it
// got, for the page that shows it (from any tab), and how the last one ended.
// One import at a time.
#pragma once

#include "server/product_transfer.h"

#include <QDateTime>
#include <QMutex>
#include <QString>
#include <optional>

class AdminImportProgress {
  public:
    struct State {
        bool running = false;
        QString user;
        QString fileName;
        qint64 totalBytes = 0;
        qint64 bytesRead = 0;
        qint64 imported = 0;
        qint64 skipped = 0;
        QDateTime started;
        // How the last import ended (none before the first has).
        std::optional<ProductTransfer::ImportResult> result;

        // The rows of the whole file, judged from those read so far and
        // the bytes they took (0 before any was read).
        qint64 estimatedRows() const;
    };

    // False when an import runs already.
    bool begin(const QString& user, const QString& fileName, qint64 totalBytes,
               const QDateTime& now);
    void advance(qint64 bytesRead, qint64 imported, qint64 skipped);
    void finish(const ProductTransfer::ImportResult& result);
    State state() const;

  private:
    mutable QMutex mutex_;
    State state_;
};
