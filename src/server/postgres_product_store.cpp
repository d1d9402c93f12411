#include "server/postgres_product_store.h"

#include "server/server_log.h"

#include <libpq-fe.h>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <chrono>
#include <vector>

namespace {

// Migration N brings the schema from version N to N + 1. Barcodes and
// case-folded names sort by their bytes (collation "C"), as in SQLite,
// whatever the database's locale.
const QList<QList<const char*>> kMigrations = {
    {
        "CREATE TABLE products (barcode TEXT COLLATE \"C\" PRIMARY KEY, "
        "name TEXT NOT NULL, updated BIGINT NOT NULL, source TEXT NOT NULL DEFAULT 'local', "
        "folded TEXT COLLATE \"C\" NOT NULL)",
        "CREATE TABLE unknown_barcodes (barcode TEXT COLLATE \"C\" PRIMARY KEY, "
        "first_seen BIGINT NOT NULL, last_seen BIGINT NOT NULL, count BIGINT NOT NULL)",
        // Which unknown barcode to forget when the list is full; the newest first.
        "CREATE INDEX unknown_by_use ON unknown_barcodes (count, last_seen)",
        "CREATE INDEX unknown_by_time ON unknown_barcodes (last_seen)",
        "CREATE TABLE users (name TEXT PRIMARY KEY, password_hash TEXT NOT NULL, "
        "created BIGINT NOT NULL)",
        "CREATE TABLE upstream_misses (barcode TEXT COLLATE \"C\" PRIMARY KEY, "
        "asked BIGINT NOT NULL)",
        "CREATE INDEX upstream_misses_by_age ON upstream_misses (asked)",
    },
};

// The advisory lock that lets one server at a time migrate ("wedgecas").
constexpr const char* kMigrationLock = "7766101103101099097";

// Products sent in one statement within a transaction.
constexpr qsizetype kRowsPerStatement = 1000;

// `values` as a PostgreSQL array literal of text.
QByteArray textArray(const QByteArrayList& values) {
    QByteArray array = "{";
    for (const QByteArray& value : values) {
        if (array.size() > 1) {
            array += ',';
        }
        array += '"';
        for (const char ch : value) {
            if (ch == '"' || ch == '\\') {
                array += '\\';
            }
            array += ch;
        }
        array += '"';
    }
    return array + '}';
}

// Unknown barcodes inserted by this connection before it counts them all
// again (other servers insert too).
constexpr int kRecountEvery = 1000;

// A lost connection is tried again at most this often per connection, so
// lookups during an outage fail fast.
constexpr qint64 kReconnectEveryMs = 1000;
// The loss is logged at most this often, whatever the number of connections.
constexpr qint64 kLogLossEveryMs = 30'000;

std::atomic<qint64> lossLoggedAt{-kLogLossEveryMs};
std::atomic<bool> lossReported{false};

qint64 steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void reportLoss(const QString& error) {
    const qint64 now = steadyMs();
    qint64 last = lossLoggedAt.load();
    if (now - last >= kLogLossEveryMs && lossLoggedAt.compare_exchange_strong(last, now)) {
        lossReported = true;
        qCWarning(lcServer, "PostgreSQL cannot be reached (%s): lookups fail until it returns",
                  qUtf8Printable(error));
    }
}

QByteArray sourceText(ProductStore::Source source) {
    return source == ProductStore::Source::Upstream ? QByteArrayLiteral("upstream")
                                                    : QByteArrayLiteral("local");
}

QByteArray number(qint64 value) {
    return QByteArray::number(value);
}

QDateTime fromSeconds(qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

}  // namespace

PostgresProductStore::Result::~Result() {
    if (result_) {
        PQclear(result_);
    }
}

PostgresProductStore::Result& PostgresProductStore::Result::operator=(Result&& other) noexcept {
    if (this != &other) {
        if (result_) {
            PQclear(result_);
        }
        result_ = other.result_;
        other.result_ = nullptr;
    }
    return *this;
}

bool PostgresProductStore::Result::ok() const {
    const ExecStatusType status = result_ ? PQresultStatus(result_) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

int PostgresProductStore::Result::rows() const {
    return ok() ? PQntuples(result_) : 0;
}

qint64 PostgresProductStore::Result::affected() const {
    return ok() ? QByteArray(PQcmdTuples(result_)).toLongLong() : 0;
}

QString PostgresProductStore::Result::text(int row, int column) const {
    return QString::fromUtf8(PQgetvalue(result_, row, column));
}

qint64 PostgresProductStore::Result::number(int row, int column) const {
    return QByteArray(PQgetvalue(result_, row, column)).toLongLong();
}

PostgresProductStore::PostgresProductStore() = default;

PostgresProductStore::~PostgresProductStore() {
    if (connection_) {
        PQfinish(connection_);
    }
}

bool PostgresProductStore::isUri(const QString& database) {
    return database.startsWith(u"postgresql://") || database.startsWith(u"postgres://");
}

bool PostgresProductStore::open(const QString& uri, const QByteArray& password, QString* error) {
    uri_ = uri.toUtf8();
    password_ = password;
    // The URI comes first: what it says wins over the defaults before it,
    // and the password given apart (a file) wins over one in the URI.
    std::vector<const char*> keys{"connect_timeout", "dbname"};
    std::vector<const char*> values{"10", uri_.constData()};
    if (!password_.isEmpty()) {
        keys.push_back("password");
        values.push_back(password_.constData());
    }
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back("application_name");
    values.push_back("wedgecast-productdb");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    connection_ = PQconnectdbParams(keys.data(), values.data(), 1);
    if (!connection_ || PQstatus(connection_) != CONNECTION_OK) {
        *error = u"cannot connect to " + location() + u": " +
                 (connection_ ? QString::fromUtf8(PQerrorMessage(connection_)).simplified()
                              : u"out of memory"_qs);
        return false;
    }
    // Notices (e.g. "relation already exists, skipping") are not for the log.
    PQsetNoticeProcessor(
        connection_, [](void*, const char*) {}, nullptr);
    return migrate(error);
}

bool PostgresProductStore::execute(const QString& sql) {
    return run(sql.toUtf8().constData()).ok();
}

PostgresProductStore::Result PostgresProductStore::run(const char* sql,
                                                       const QByteArrayList& params) {
    return execute(nullptr, sql, params);
}

PostgresProductStore::Result PostgresProductStore::runPrepared(const char* name, const char* sql,
                                                               const QByteArrayList& params) {
    return execute(name, sql, params);
}

PostgresProductStore::Result PostgresProductStore::execute(const char* name, const char* sql,
                                                           const QByteArrayList& params) {
    // Whatever comes next sees the products saved before it.
    if (!pending_.isEmpty() && !flush()) {
        return Result();
    }
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const QByteArray& param : params) {
        values.push_back(param.isNull() ? nullptr : param.constData());
    }
    const int count = static_cast<int>(values.size());
    for (int attempt = 0;; ++attempt) {
        if (PQstatus(connection_) != CONNECTION_OK && (inTransaction_ || !reconnect())) {
            return Result();
        }
        Result result;
        if (name == nullptr) {
            result = Result(
                PQexecParams(connection_, sql, count, nullptr, values.data(), nullptr, nullptr, 0));
        } else if (!prepared_.contains(name) &&
                   !(result = Result(PQprepare(connection_, name, sql, count, nullptr))).ok()) {
            // Not prepared: the error is the preparation's.
        } else {
            prepared_.insert(name);
            result = Result(
                PQexecPrepared(connection_, name, count, values.data(), nullptr, nullptr, 0));
        }
        if (result.ok()) {
            return result;
        }
        lastError_ = QString::fromUtf8(PQerrorMessage(connection_)).simplified();
        if (PQstatus(connection_) != CONNECTION_BAD) {
            return result;  // the statement failed, not the connection
        }
        reportLoss(lastError_);
        // The server went away (restarted, or a connection ended by an
        // administrator): once more on a new connection. A transaction is
        // lost with the connection, so its caller hears of the failure.
        if (attempt > 0 || inTransaction_) {
            inTransaction_ = false;
            return result;
        }
    }
}

bool PostgresProductStore::reconnect() {
    const qint64 now = steadyMs();
    if (now - lastReconnectMs_ < kReconnectEveryMs) {
        lastError_ = u"no connection to "_qs + location();
        return false;
    }
    lastReconnectMs_ = now;
    PQreset(connection_);
    prepared_.clear();
    if (PQstatus(connection_) != CONNECTION_OK) {
        lastError_ = QString::fromUtf8(PQerrorMessage(connection_)).simplified();
        reportLoss(lastError_);
        return false;
    }
    unknownCount_ = -1;
    if (lossReported.exchange(false)) {
        qCInfo(lcServer, "PostgreSQL reached again at %s", qUtf8Printable(location()));
    }
    return true;
}

int PostgresProductStore::schemaVersion() {
    const Result result = run("SELECT version FROM schema_version");
    return result.rows() > 0 ? static_cast<int>(result.number(0, 0)) : 0;
}

bool PostgresProductStore::migrate(QString* error) {
    // Servers starting at once wait here for the first to migrate.
    if (!run("SELECT pg_advisory_lock($1)", {kMigrationLock}).ok()) {
        *error = u"cannot lock the schema for migration: " + lastError_;
        return false;
    }
    const auto unlock = [this] { run("SELECT pg_advisory_unlock($1)", {kMigrationLock}); };
    if (!run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)").ok()) {
        *error = u"cannot read the schema version: " + lastError_;
        unlock();
        return false;
    }
    int version = schemaVersion();
    if (version > kSchemaVersion) {
        *error = QStringLiteral(
                     "the database has schema version %1, newer than this program's %2: "
                     "use a newer wedgecast-productdb")
                     .arg(version)
                     .arg(kSchemaVersion);
        unlock();
        return false;
    }
    while (version < kSchemaVersion) {
        bool ok = begin();
        for (const char* sql : kMigrations[version]) {
            ok = ok && run(sql).ok();
        }
        ok = ok && run("DELETE FROM schema_version").ok();
        ok = ok &&
             run("INSERT INTO schema_version (version) VALUES ($1)", {number(version + 1)}).ok();
        if (!ok || !commit()) {
            *error = QStringLiteral("cannot bring the schema to version %1: %2")
                         .arg(version + 1)
                         .arg(lastError_);
            rollback();
            unlock();
            return false;
        }
        ++version;
        qCInfo(lcServer, "Database schema now at version %d", version);
    }
    unlock();
    return true;
}

ProductStore::Lookup PostgresProductStore::lookUp(const QString& barcode) {
    const Result result =
        runPrepared("look_up", "SELECT name FROM products WHERE barcode = $1", {barcode.toUtf8()});
    Lookup found;
    if (!result.ok()) {
        found.outcome = Lookup::Outcome::Failed;
    } else if (result.rows() > 0) {
        found.outcome = Lookup::Outcome::Found;
        found.name = result.text(0, 0);
    }
    return found;
}

bool PostgresProductStore::saveProduct(const QString& barcode, const QString& name, Source source) {
    if (inTransaction_) {
        Pending row{barcode.toUtf8(), name.toUtf8(), sourceText(source),
                    name.toCaseFolded().toUtf8()};
        // One statement cannot change a row twice: a later rename replaces the earlier.
        const auto at = pendingAt_.constFind(row.barcode);
        if (at != pendingAt_.cend()) {
            pending_[*at] = std::move(row);
        } else {
            pendingAt_.insert(row.barcode, pending_.size());
            pending_.append(std::move(row));
        }
        return pending_.size() < kRowsPerStatement || flush();
    }
    const Result result =
        runPrepared("save_product",
                    "WITH saved AS (INSERT INTO products (barcode, name, updated, source, folded) "
                    "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (barcode) DO UPDATE SET "
                    "name = excluded.name, updated = excluded.updated, source = excluded.source, "
                    "folded = excluded.folded) "
                    "DELETE FROM unknown_barcodes WHERE barcode = $1",
                    {barcode.toUtf8(), name.toUtf8(), number(QDateTime::currentSecsSinceEpoch()),
                     sourceText(source), name.toCaseFolded().toUtf8()});
    if (!result.ok()) {
        return false;
    }
    if (unknownCount_ >= 0) {
        unknownCount_ -= result.affected();
    }
    return true;
}

bool PostgresProductStore::flush() {
    QByteArrayList barcodes, names, sources, folded;
    for (const Pending& row : std::as_const(pending_)) {
        barcodes.append(row.barcode);
        names.append(row.name);
        sources.append(row.source);
        folded.append(row.folded);
    }
    pending_.clear();
    pendingAt_.clear();
    const Result result =
        runPrepared("save_products",
                    "WITH saved AS (INSERT INTO products (barcode, name, updated, source, folded) "
                    "SELECT b, n, $5::bigint, s, f FROM unnest($1::text[], $2::text[], $3::text[], "
                    "$4::text[]) AS p (b, n, s, f) ON CONFLICT (barcode) DO UPDATE SET "
                    "name = excluded.name, updated = excluded.updated, source = excluded.source, "
                    "folded = excluded.folded) "
                    "DELETE FROM unknown_barcodes WHERE barcode = ANY ($1::text[])",
                    {textArray(barcodes), textArray(names), textArray(sources), textArray(folded),
                     number(QDateTime::currentSecsSinceEpoch())});
    if (!result.ok()) {
        return false;
    }
    if (unknownCount_ >= 0) {
        unknownCount_ -= result.affected();
    }
    return true;
}

std::optional<ProductStore::Source> PostgresProductStore::productSource(const QString& barcode) {
    const Result result = run("SELECT source FROM products WHERE barcode = $1", {barcode.toUtf8()});
    if (result.rows() == 0) {
        return std::nullopt;
    }
    return result.text(0, 0) == u"upstream" ? Source::Upstream : Source::Local;
}

bool PostgresProductStore::removeProduct(const QString& barcode) {
    const Result result = run("DELETE FROM products WHERE barcode = $1", {barcode.toUtf8()});
    return result.affected() == 1;
}

bool PostgresProductStore::recordUpstreamMiss(const QString& barcode, const QDateTime& when,
                                              const QDateTime& forgetBefore) {
    return run("DELETE FROM upstream_misses WHERE asked < $1",
               {number(forgetBefore.toSecsSinceEpoch())})
               .ok() &&
           run("INSERT INTO upstream_misses (barcode, asked) VALUES ($1, $2) "
               "ON CONFLICT (barcode) DO UPDATE SET asked = excluded.asked",
               {barcode.toUtf8(), number(when.toSecsSinceEpoch())})
               .ok();
}

std::optional<QDateTime> PostgresProductStore::upstreamMiss(const QString& barcode) {
    const Result result =
        runPrepared("upstream_miss", "SELECT asked FROM upstream_misses WHERE barcode = $1",
                    {barcode.toUtf8()});
    if (result.rows() == 0) {
        return std::nullopt;
    }
    return fromSeconds(result.number(0, 0));
}

QList<ProductStore::Product> PostgresProductStore::findProducts(const QString& text, qint64 offset,
                                                                qint64 limit, qint64* total,
                                                                Order order) {
    // A barcode matches from its start (its index answers that), a name
    // anywhere; starts_with() and strpos() rather than LIKE: no wildcard
    // characters to escape.
    const QByteArray where =
        text.isEmpty() ? QByteArray() : " WHERE starts_with(barcode, $1) OR strpos(folded, $2) > 0";
    const QByteArrayList match = text.isEmpty()
                                     ? QByteArrayList()
                                     : QByteArrayList{text.toUtf8(), text.toCaseFolded().toUtf8()};
    QList<Product> products;
    // A search's count stops at kMaxCounted + 1: counting more takes a whole scan.
    const QByteArray countSql = text.isEmpty()
                                    ? QByteArray("SELECT COUNT(*) FROM products")
                                    : "SELECT COUNT(*) FROM (SELECT 1 FROM products" + where +
                                          " LIMIT " + number(kMaxCounted + 1) + ") AS matches";
    const Result count = run(countSql.constData(), match);
    if (count.rows() == 0) {
        *total = 0;
        return products;
    }
    *total = count.number(0, 0);
    const QByteArray orderBy = order == Order::Name      ? "folded, barcode"
                               : order == Order::Changed ? "updated DESC, barcode"
                                                         : "barcode";
    const int next = static_cast<int>(match.size());
    const QByteArray sql = "SELECT barcode, name, source, updated FROM products" + where +
                           " ORDER BY " + orderBy + " LIMIT $" + number(next + 1) + " OFFSET $" +
                           number(next + 2);
    const Result page = run(sql.constData(), match + QByteArrayList{number(limit), number(offset)});
    for (int row = 0; row < page.rows(); ++row) {
        products.append({page.text(row, 0), page.text(row, 1),
                         page.text(row, 2) == u"upstream" ? Source::Upstream : Source::Local,
                         fromSeconds(page.number(row, 3))});
    }
    return products;
}

bool PostgresProductStore::forEachProduct(const std::function<bool(const Product&)>& each) {
    // In pages by barcode: a million products never sit in memory at once.
    constexpr int kPage = 10'000;
    QByteArray after;  // empty: from the first
    for (;;) {
        const Result page =
            run("SELECT barcode, name FROM products WHERE barcode > $1 ORDER BY barcode LIMIT $2",
                {after.isNull() ? QByteArray("") : after, number(kPage)});
        if (!page.ok()) {
            return false;
        }
        for (int row = 0; row < page.rows(); ++row) {
            if (!each({page.text(row, 0), page.text(row, 1), Source::Local, {}})) {
                return true;
            }
        }
        if (page.rows() < kPage) {
            return true;
        }
        after = page.text(page.rows() - 1, 0).toUtf8();
    }
}

bool PostgresProductStore::recordUnknown(const QString& barcode, const QDateTime& when) {
    // One statement: lookups on any server counting the same barcode at once
    // each add their one.
    const Result result = runPrepared(
        "record_unknown",
        "INSERT INTO unknown_barcodes AS u (barcode, first_seen, last_seen, count) "
        "VALUES ($1, $2, $2, 1) ON CONFLICT (barcode) DO UPDATE SET count = u.count + 1, "
        "last_seen = GREATEST(u.last_seen, excluded.last_seen) RETURNING (xmax = 0)",
        {barcode.toUtf8(), number(when.toSecsSinceEpoch())});
    if (result.rows() == 0) {
        return false;
    }
    if (result.text(0, 0) != u"t") {
        return true;  // counted again: the list did not grow
    }
    if (unknownCount_ < 0 || ++insertedSinceCount_ >= kRecountEvery) {
        const Result count = run("SELECT COUNT(*) FROM unknown_barcodes");
        if (count.rows() == 0) {
            return false;
        }
        unknownCount_ = count.number(0, 0);
        insertedSinceCount_ = 0;
    } else {
        ++unknownCount_;
    }
    if (unknownCount_ > kMaxUnknownBarcodes) {
        const Result evicted =
            run("DELETE FROM unknown_barcodes WHERE barcode IN (SELECT barcode FROM "
                "unknown_barcodes WHERE barcode <> $1 ORDER BY count, last_seen LIMIT $2)",
                {barcode.toUtf8(), number(unknownCount_ - kMaxUnknownBarcodes)});
        if (!evicted.ok()) {
            return false;
        }
        unknownCount_ -= evicted.affected();
    }
    return true;
}

QList<ProductStore::UnknownBarcode> PostgresProductStore::unknownBarcodes(qint64 limit) {
    const Result result =
        run("SELECT barcode, first_seen, last_seen, count FROM unknown_barcodes "
            "ORDER BY last_seen DESC, barcode LIMIT $1",
            {limit < 0 ? QByteArray() : number(limit)});
    QList<UnknownBarcode> unknown;
    for (int row = 0; row < result.rows(); ++row) {
        unknown.append({result.text(row, 0), fromSeconds(result.number(row, 1)),
                        fromSeconds(result.number(row, 2)), result.number(row, 3)});
    }
    return unknown;
}

qint64 PostgresProductStore::unknownCount() {
    const Result result = run("SELECT COUNT(*) FROM unknown_barcodes");
    return result.rows() > 0 ? result.number(0, 0) : 0;
}

bool PostgresProductStore::dismissUnknown(const QString& barcode) {
    const Result result =
        run("DELETE FROM unknown_barcodes WHERE barcode = $1", {barcode.toUtf8()});
    if (unknownCount_ >= 0) {
        unknownCount_ -= result.affected();
    }
    return result.affected() == 1;
}

bool PostgresProductStore::dismissAllUnknown() {
    if (!run("DELETE FROM unknown_barcodes").ok()) {
        return false;
    }
    unknownCount_ = 0;
    return true;
}

std::optional<QByteArray> PostgresProductStore::passwordHash(const QString& user) {
    const Result result = run("SELECT password_hash FROM users WHERE name = $1", {user.toUtf8()});
    if (result.rows() == 0) {
        return std::nullopt;
    }
    return result.text(0, 0).toLatin1();
}

bool PostgresProductStore::addUser(const QString& user, const QByteArray& hash) {
    return run("INSERT INTO users (name, password_hash, created) VALUES ($1, $2, $3) "
               "ON CONFLICT (name) DO NOTHING",
               {user.toUtf8(), hash, number(QDateTime::currentSecsSinceEpoch())})
               .affected() == 1;
}

bool PostgresProductStore::setPasswordHash(const QString& user, const QByteArray& hash) {
    return run("UPDATE users SET password_hash = $1 WHERE name = $2", {hash, user.toUtf8()})
               .affected() == 1;
}

bool PostgresProductStore::removeUser(const QString& user) {
    return run("DELETE FROM users WHERE name = $1", {user.toUtf8()}).affected() == 1;
}

bool PostgresProductStore::begin() {
    if (!run("BEGIN").ok()) {
        return false;
    }
    inTransaction_ = true;
    return true;
}

bool PostgresProductStore::commit() {
    if (!pending_.isEmpty() && !flush()) {
        rollback();
        return false;
    }
    // After a failed statement PostgreSQL answers COMMIT with a rollback:
    // the caller must hear that nothing was kept.
    if (PQstatus(connection_) == CONNECTION_OK &&
        PQtransactionStatus(connection_) == PQTRANS_INERROR) {
        rollback();
        if (lastError_.isEmpty()) {
            lastError_ = QStringLiteral("the transaction failed and was rolled back");
        }
        return false;
    }
    const bool ok = run("COMMIT").ok();
    inTransaction_ = false;
    if (!ok) {
        rollback();
    }
    return ok;
}

void PostgresProductStore::rollback() {
    pending_.clear();
    pendingAt_.clear();
    if (PQstatus(connection_) == CONNECTION_OK &&
        PQtransactionStatus(connection_) != PQTRANS_IDLE) {
        Result(PQexec(connection_, "ROLLBACK"));
    }
    inTransaction_ = false;
    unknownCount_ = -1;
}

QString PostgresProductStore::damage() {
    // PostgreSQL checks its own pages; what is left to see is that the
    // tables answer.
    for (const char* sql :
         {"SELECT 1 FROM products LIMIT 1", "SELECT 1 FROM unknown_barcodes LIMIT 1",
          "SELECT 1 FROM users LIMIT 1", "SELECT 1 FROM upstream_misses LIMIT 1"}) {
        if (!run(sql).ok()) {
            return lastError_;
        }
    }
    return {};
}

bool PostgresProductStore::readOnly() {
    // A standby, or a database or role set read-only.
    const Result result = run("SELECT current_setting('transaction_read_only')");
    return result.rows() > 0 && result.text(0, 0) == u"on";
}

QString PostgresProductStore::location() const {
    // Never the password, whether before the host or among the options.
    QUrl url(QString::fromUtf8(uri_));
    url.setPassword({});
    QUrlQuery query(url);
    query.removeAllQueryItems(QStringLiteral("password"));
    url.setQuery(query);
    return url.toString();
}
