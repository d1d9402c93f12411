// An empty product database in a test's temporary folder, made anew for each
// test function.
#pragma once

#include "server/product_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <memory>

// Null, with `error` set, when the database cannot be opened.
inline std::unique_ptr<ProductStore> openFreshStore(const QTemporaryDir& dir, QString* error) {
    const QString path = dir.filePath(QStringLiteral("products.sqlite"));
    QFile::remove(path);
    auto store = std::make_unique<ProductStore>();
    if (!store->open(path, error)) {
        return nullptr;
    }
    return store;
}
