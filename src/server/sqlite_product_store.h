// The product store in one SQLite file (WAL mode: readers never wait for the
// one writer). The schema carries a version and is brought up to date on
// opening. Every statement takes its values as bound parameters.
#pragma once

#include "server/product_store.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <memory>

class SqliteProductStore : public ProductStore {
  public:
    static constexpr int kSchemaVersion = 5;
    // How long a write waits for another connection's transaction to end.
    static constexpr int kBusyTimeoutMs = 10'000;

    SqliteProductStore();
    ~SqliteProductStore() override;

    // Opens (creating when missing, readable by its owner only) and migrates
    // the file at `path`. False with `error` set when that fails, or when the
    // file comes from a newer version of the program.
    bool open(const QString& path, QString* error);
    int schemaVersion();

    Lookup lookUp(const QString& barcode) override;
    bool saveProduct(const QString& barcode, const QString& name,
                     Source source = Source::Local) override;
    std::optional<Source> productSource(const QString& barcode) override;
    bool removeProduct(const QString& barcode) override;
    bool recordUpstreamMiss(const QString& barcode, const QDateTime& when,
                            const QDateTime& forgetBefore) override;
    std::optional<QDateTime> upstreamMiss(const QString& barcode) override;
    QList<Product> findProducts(const QString& text, qint64 offset, qint64 limit, qint64* total,
                                Order order = Order::Barcode) override;
    bool forEachProduct(const std::function<bool(const Product&)>& each) override;
    bool recordUnknown(const QString& barcode, const QDateTime& when) override;
    QList<UnknownBarcode> unknownBarcodes(qint64 limit = -1) override;
    qint64 unknownCount() override;
    bool dismissUnknown(const QString& barcode) override;
    bool dismissAllUnknown() override;
    std::optional<QByteArray> passwordHash(const QString& user) override;
    bool addUser(const QString& user, const QByteArray& hash) override;
    bool setPasswordHash(const QString& user, const QByteArray& hash) override;
    bool removeUser(const QString& user) override;
    bool begin() override;
    bool commit() override;
    void rollback() override;
    QString damage() override;
    bool readOnly() override;
    QString location() const override;

    QSqlDatabase& database() { return db_; }

  private:
    bool migrate(QString* error);
    // Fills products.folded for the rows without it (migration to version 4).
    bool foldNames();
    bool exec(const QString& sql);
    bool countUnknown();
    // The statement in `slot`, prepared on first use and kept for the next.
    QSqlQuery& prepared(std::unique_ptr<QSqlQuery>& slot, const char* sql);

    QString connectionName_;
    QSqlDatabase db_;
    qint64 unknownCount_ = 0;  // as this connection last knew it
    bool inBulk_ = false;      // within begin() and commit()
    qint64 dataVersion_ = -1;  // of the file when unknownCount_ was counted
    std::unique_ptr<QSqlQuery> selectName_, saveProduct_, forgetUnknown_, touchUnknown_,
        insertUnknown_, selectMiss_, evictUnknown_, selectDataVersion_;
};
