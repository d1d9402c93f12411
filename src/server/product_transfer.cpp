#include "server/product_transfer.h"

#include "common/log_throttle.h"
#include "server/csv_reader.h"
#include "server/product_protocol.h"
#include "server/product_store.h"
#include "server/server_log.h"

#include <QIODevice>

namespace {

constexpr qint64 kRowsPerTransaction = 10'000;

struct Columns {
    qsizetype barcode = 0;
    qsizetype name = 1;
};

QByteArray csvField(const QString& text) {
    QByteArray bytes = text.toUtf8();
    if (bytes.contains(',') || bytes.contains('"') || bytes.contains('\n') ||
        bytes.contains('\r')) {
        bytes.replace("\"", "\"\"");
        return '"' + bytes + '"';
    }
    return bytes;
}

}  // namespace

namespace ProductTransfer {

ImportResult importProducts(QIODevice& in, ProductStore& store, const Progress& progress) {
    ImportResult result;
    if (in.peek(3) == "\xEF\xBB\xBF") {  // a UTF-8 byte order mark
        in.skip(3);
    }
    const QByteArray start = in.peek(CsvReader::kMaxRecordBytes);
    const QByteArray firstLine = start.left(start.indexOf('\n'));
    const bool tabs = firstLine.contains('\t');
    CsvReader reader(in, tabs ? CsvReader::Dialect::Tab : CsvReader::Dialect::Comma);
    QList<QByteArray> fields;
    Columns columns;
    if (tabs) {
        if (reader.next(fields) != CsvReader::Result::Record) {
            result.error = QStringLiteral("the header line is unreadable");
            return result;
        }
        columns.barcode = fields.indexOf("code");
        columns.name = fields.indexOf("product_name");
        if (columns.barcode < 0 || columns.name < 0) {
            result.error = QStringLiteral(
                "a tab-separated file needs the columns code and product_name in its header");
            return result;
        }
    }
    const qsizetype needed = std::max(columns.barcode, columns.name) + 1;
    bool firstRecord = !tabs;
    LogThrottle skippedLog;
    const auto skip = [&](const QString& why) {
        ++result.skipped;
        if (skippedLog.tick()) {
            qCWarning(lcServer, "Line %lld skipped: %s (%lld rows skipped so far)",
                      static_cast<long long>(reader.line()), qUtf8Printable(why),
                      static_cast<long long>(result.skipped));
        }
    };
    if (!store.begin()) {
        result.error = u"database error: " + store.lastError();
        return result;
    }
    // Rows count as imported only once their transaction is committed.
    qint64 inTransaction = 0;
    for (;;) {
        const CsvReader::Result read = reader.next(fields);
        if (read == CsvReader::Result::End) {
            break;
        }
        if (read == CsvReader::Result::TooLong) {
            skip(QStringLiteral("longer than %1 bytes").arg(CsvReader::kMaxRecordBytes));
            continue;
        }
        if (std::exchange(firstRecord, false) && !fields.isEmpty() &&
            fields[0].trimmed().compare("barcode", Qt::CaseInsensitive) == 0) {
            continue;  // the optional header
        }
        if (fields.size() == 1 && fields[0].isEmpty()) {
            continue;  // a blank line
        }
        if (fields.size() < needed) {
            skip(QStringLiteral("too few fields"));
            continue;
        }
        const QString barcode = QString::fromUtf8(fields[columns.barcode].trimmed());
        const QString name = QString::fromUtf8(fields[columns.name]);
        QString problem = ProductProtocol::barcodeProblem(barcode);
        if (problem.isEmpty()) {
            problem = ProductProtocol::nameProblem(name);
        }
        if (!problem.isEmpty()) {
            skip(problem);
            continue;
        }
        if (!store.saveProduct(barcode, name)) {
            result.error = u"database error: " + store.lastError();
            if (store.commit()) {  // keeps the rows before this one
                result.imported += inTransaction;
            }
            return result;
        }
        if (++inTransaction == kRowsPerTransaction) {
            if (!store.commit()) {
                result.error = u"database error: " + store.lastError();
                return result;
            }
            result.imported += std::exchange(inTransaction, 0);
            if (!store.begin()) {
                result.error = u"database error: " + store.lastError();
                return result;
            }
            if (progress) {
                progress(in.pos(), result.imported, result.skipped);
            }
        }
    }
    if (!store.commit()) {
        result.error = u"database error: " + store.lastError();
        return result;
    }
    result.imported += inTransaction;
    if (progress) {
        progress(in.pos(), result.imported, result.skipped);
    }
    result.ok = true;
    return result;
}

bool exportProducts(ProductStore& store, QIODevice& out, QString* error) {
    bool written = out.write("barcode,name\n") > 0;
    const bool read = written && store.forEachProduct([&](const ProductStore::Product& p) {
        written = out.write(csvField(p.barcode) + ',' + csvField(p.name) + '\n') > 0;
        return written;
    });
    if (!written) {
        *error = u"cannot write: " + out.errorString();
        return false;
    }
    if (!read) {
        *error = store.lastError();
        return false;
    }
    return true;
}

}  // namespace ProductTransfer
