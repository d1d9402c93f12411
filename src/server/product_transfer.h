// Products in and out of the store as files: import of "barcode,name" CSV
// (UTF-8, header optional) or of the Open Food Facts export (tab-separated,
// columns "code" and "product_name"), and export as "barcode,name" CSV. Both
// stream, so their memory does not grow with the file.
#pragma once

#include <QString>
#include <functional>

class ProductStore;
class QIODevice;

namespace ProductTransfer {

struct ImportResult {
    bool ok = false;
    QString error;  // when not ok: why the import stopped
    qint64 imported = 0;
    qint64 skipped = 0;  // rows without a usable barcode or name
};

// Called now and then with the bytes read so far, the rows imported and
// those skipped.
using Progress = std::function<void(qint64 bytesRead, qint64 rows, qint64 skipped)>;

ImportResult importProducts(QIODevice& in, ProductStore& store, const Progress& progress = {});

// Writes every product, header first, ordered by barcode. False with `error`.
bool exportProducts(ProductStore& store, QIODevice& out, QString* error);

}  // namespace ProductTransfer
