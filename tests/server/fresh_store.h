// An empty product database in a test's temporary folder, made anew for each
// test function, and the server's worker threads on it.
#pragma once

#include "server/sqlite_product_store.h"
#include "server/store_workers.h"

#include <QFile>
#include <QTemporaryDir>
#include <memory>

inline QString freshStorePath(const QTemporaryDir& dir) {
    return dir.filePath(QStringLiteral("products.sqlite"));
}

// Null, with `error` set, when the database cannot be opened.
inline std::unique_ptr<SqliteProductStore> openFreshStore(const QTemporaryDir& dir,
                                                          QString* error) {
    const QString path = freshStorePath(dir);
    QFile::remove(path);
    auto store = std::make_unique<SqliteProductStore>();
    if (!store->open(path, error)) {
        return nullptr;
    }
    return store;
}

// The server's workers on the database of openFreshStore(); null with `error` set.
inline std::unique_ptr<StorePools> startPools(const QTemporaryDir& dir, QString* error) {
    auto pools = std::make_unique<StorePools>();
    if (!pools->start(sqliteOpener(freshStorePath(dir)), error)) {
        return nullptr;
    }
    return pools;
}
