// An empty product database in a test's temporary folder, made anew for each
// test function, and the server's worker threads on it.
#pragma once

#include "server/postgres_cluster.h"
#include "server/postgres_product_store.h"
#include "server/sqlite_product_store.h"
#include "server/store_workers.h"

#include <QFile>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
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

// The database of a test that runs once per engine: SQLite in the test's
// temporary folder, or a PostgreSQL server of the test's own (started on
// first use, stopped with this object).
class EngineUnderTest {
  public:
    // The global data table: one row per engine, column "engine".
    static void addRows() {
        QTest::addColumn<QString>("engine");
        QTest::newRow("sqlite") << QStringLiteral("sqlite");
        QTest::newRow("postgresql") << QStringLiteral("postgresql");
    }

    explicit EngineUnderTest(const QTemporaryDir& dir) : dir_(dir) {}

    // An empty database on `engine`; false with `error` set.
    bool reset(const QString& engine, QString* error) {
        postgresql_ = engine == u"postgresql";
        if (!postgresql_) {
            QFile::remove(freshStorePath(dir_));
            return true;
        }
        if (!cluster_) {
            cluster_ = std::make_unique<PostgresCluster>();
            if (!cluster_->create(error)) {
                cluster_.reset();
                return false;
            }
        }
        return cluster_->freshDatabase(QStringLiteral("products"), error);
    }

    bool onPostgres() const { return postgresql_; }
    PostgresCluster& cluster() { return *cluster_; }
    QString uri() const { return cluster_->uri(QStringLiteral("products")); }

    // Connections to the database of reset(), as the server's workers open them.
    StoreWorkers::Opener opener() const {
        return postgresql_ ? postgresOpener(uri(), {}) : sqliteOpener(freshStorePath(dir_));
    }

    // Runs `sql` on `store`'s own connection, as a tool beside the server would.
    static bool rawSql(ProductStore& store, const QString& sql) {
        if (auto* postgres = dynamic_cast<PostgresProductStore*>(&store)) {
            return postgres->execute(sql);
        }
        QSqlQuery query(dynamic_cast<SqliteProductStore&>(store).database());
        return query.exec(sql);
    }

  private:
    const QTemporaryDir& dir_;
    bool postgresql_ = false;
    std::unique_ptr<PostgresCluster> cluster_;
};
