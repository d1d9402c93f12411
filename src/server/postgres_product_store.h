// The product store in a PostgreSQL database, shared by any number of
// servers. One object is one libpq connection. The schema carries a version
// and is brought up to date on opening by the first server, under an
// advisory lock, so two servers starting at once do not both migrate. A
// connection lost is taken up again by the next call; until then calls fail
// (a lookup answers an HTTP error, never an unknown product).
#pragma once

#include "server/product_store.h"

#include <QByteArrayList>
#include <QHash>
#include <QSet>

struct pg_conn;
struct pg_result;

class PostgresProductStore : public ProductStore {
  public:
    static constexpr int kSchemaVersion = 1;

    PostgresProductStore();
    ~PostgresProductStore() override;

    // True when `database` names a PostgreSQL database (a postgresql:// or
    // postgres:// URI) rather than a SQLite file.
    static bool isUri(const QString& database);

    // Connects to `uri` (libpq's URI form; PGPASSWORD and ~/.pgpass count
    // as in psql) with `password` when not empty, and migrates the schema.
    // False with `error` set when that fails, or when the schema comes from
    // a newer version of the program.
    bool open(const QString& uri, const QByteArray& password, QString* error);
    int schemaVersion();
    // Runs one statement without parameters (for maintenance and tests).
    bool execute(const QString& sql);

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

  private:
    // A statement's result, freed when it goes.
    class Result {
      public:
        explicit Result(pg_result* result = nullptr) : result_(result) {}
        ~Result();
        Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
        Result& operator=(Result&& other) noexcept;
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;
        bool ok() const;
        int rows() const;
        qint64 affected() const;
        QString text(int row, int column) const;
        qint64 number(int row, int column) const;

      private:
        pg_result* result_;
    };

    // Runs `sql` with text parameters $1, $2, …; on failure lastError_ is
    // set and the result is not ok(). A connection found lost is taken up
    // again first (outside a transaction) and the statement tried once more.
    Result run(const char* sql, const QByteArrayList& params = {});
    // The same for the statements of every lookup and registration: parsed
    // and planned once a connection, then run by `name`.
    Result runPrepared(const char* name, const char* sql, const QByteArrayList& params);
    Result execute(const char* name, const char* sql, const QByteArrayList& params);
    bool reconnect();
    bool migrate(QString* error);
    // Writes the products saved within begin() and commit() so far.
    bool flush();

    pg_conn* connection_ = nullptr;
    QByteArray uri_;
    QByteArray password_;
    bool inTransaction_ = false;
    QSet<QByteArray> prepared_;  // on this connection (gone with it)
    // Products saved within begin() and commit() and not yet sent: an
    // import sends them many rows a statement, not one round trip a row.
    struct Pending {
        QByteArray barcode, name, source, folded;
    };
    QList<Pending> pending_;
    QHash<QByteArray, qsizetype> pendingAt_;  // a barcode's place in pending_
    qint64 unknownCount_ = -1;                // as this connection last counted it
    int insertedSinceCount_ = 0;
    qint64 lastReconnectMs_ = -1'000'000;
};
