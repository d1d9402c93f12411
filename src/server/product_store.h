// The product database's storage: one SQLite file (WAL mode) holding the
// products (each marked as named here or taken from the upstream products
// API), the barcodes asked for but unknown, the upstream's recent misses, and
// the accounts. The schema
// carries a version and is brought up to date on opening. Every statement
// takes its values as bound parameters.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <memory>
#include <optional>

class ProductStore {
  public:
    static constexpr int kSchemaVersion = 2;
    // Unknown barcodes kept at most, so a flood of made-up barcodes cannot fill the disk.
    static constexpr qint64 kMaxUnknownBarcodes = 100'000;

    ProductStore();
    ~ProductStore();
    ProductStore(const ProductStore&) = delete;
    ProductStore& operator=(const ProductStore&) = delete;

    // Opens (creating when missing, readable by its owner only) and migrates
    // the file at `path`. False with `error` set when that fails, or when the
    // file comes from a newer version of the program.
    bool open(const QString& path, QString* error);
    int schemaVersion();

    enum class Source { Local, Upstream };

    std::optional<QString> productName(const QString& barcode);
    // Adds or renames a product; its barcode leaves the unknown list.
    bool saveProduct(const QString& barcode, const QString& name, Source source = Source::Local);
    std::optional<Source> productSource(const QString& barcode);

    // The upstream products API's misses: when it last said it does not know
    // a barcode. Misses older than `forgetBefore` are dropped on each record.
    bool recordUpstreamMiss(const QString& barcode, const QDateTime& when,
                            const QDateTime& forgetBefore);
    std::optional<QDateTime> upstreamMiss(const QString& barcode);

    struct UnknownBarcode {
        QString barcode;
        QDateTime firstSeen;
        QDateTime lastSeen;
        qint64 count = 0;
    };
    // Removes a product; false when there was none (or on an error).
    bool removeProduct(const QString& barcode);

    struct Product {
        QString barcode;
        QString name;
    };
    // One page of the products whose barcode or name holds `text` (all when
    // empty), ordered by barcode; `total` gets how many match in all.
    QList<Product> findProducts(const QString& text, qint64 offset, qint64 limit, qint64* total);

    // Counts one lookup of an unknown barcode at `when`.
    bool recordUnknown(const QString& barcode, const QDateTime& when);
    QList<UnknownBarcode> unknownBarcodes();

    std::optional<QByteArray> passwordHash(const QString& user);
    bool addUser(const QString& user, const QByteArray& hash);          // false when it exists
    bool setPasswordHash(const QString& user, const QByteArray& hash);  // false when missing
    bool removeUser(const QString& user);                               // false when missing

    // Bulk writing (import): one transaction around many saveProduct calls.
    bool begin();
    bool commit();

    QSqlDatabase& database() { return db_; }
    QString lastError() const { return lastError_; }

  private:
    bool migrate(QString* error);
    bool exec(const QString& sql);
    bool countUnknown();
    // The statement in `slot`, prepared on first use and kept for the next.
    QSqlQuery& prepared(std::unique_ptr<QSqlQuery>& slot, const char* sql);

    QString connectionName_;
    QSqlDatabase db_;
    QString lastError_;
    qint64 unknownCount_ = 0;
    std::unique_ptr<QSqlQuery> selectName_, saveProduct_, forgetUnknown_, touchUnknown_,
        insertUnknown_, selectMiss_;
};
