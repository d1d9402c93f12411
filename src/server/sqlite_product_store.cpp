#include "server/sqlite_product_store.h"

#include "server/server_log.h"

#include <QAtomicInteger>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace {

// Migration N brings the schema from version N to N + 1.
const QList<QStringList> kMigrations = {
    {
        QStringLiteral("CREATE TABLE products (barcode TEXT PRIMARY KEY NOT NULL, "
                       "name TEXT NOT NULL, updated INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE unknown_barcodes (barcode TEXT PRIMARY KEY NOT NULL, "
                       "first_seen INTEGER NOT NULL, last_seen INTEGER NOT NULL, "
                       "count INTEGER NOT NULL)"),
        QStringLiteral("CREATE TABLE users (name TEXT PRIMARY KEY NOT NULL, "
                       "password_hash TEXT NOT NULL, created INTEGER NOT NULL)"),
    },
    {
        QStringLiteral("ALTER TABLE products ADD COLUMN source TEXT NOT NULL DEFAULT 'local'"),
        QStringLiteral("CREATE TABLE upstream_misses (barcode TEXT PRIMARY KEY NOT NULL, "
                       "asked INTEGER NOT NULL)"),
    },
    {
        // Which unknown barcode to forget when the list is full.
        QStringLiteral("CREATE INDEX unknown_by_use ON unknown_barcodes (count, last_seen)"),
    },
    {
        // The name case-folded (Unicode, not only ASCII) for the admin page's search.
        QStringLiteral("ALTER TABLE products ADD COLUMN folded TEXT"),
    },
    {
        // A search by part of the name reads a trigram index of the folded
        // names instead of every row. The index refers to products by rowid,
        // so the rowid becomes a column of its own: VACUUM may renumber an
        // implicit one. The barcode keeps its unique index (lookups, upserts).
        QStringLiteral("CREATE TABLE products_v5 (id INTEGER PRIMARY KEY, "
                       "barcode TEXT NOT NULL UNIQUE, name TEXT NOT NULL, "
                       "updated INTEGER NOT NULL, source TEXT NOT NULL DEFAULT 'local', "
                       "folded TEXT)"),
        QStringLiteral("INSERT INTO products_v5 (id, barcode, name, updated, source, folded) "
                       "SELECT rowid, barcode, name, updated, source, folded FROM products"),
        QStringLiteral("DROP TABLE products"),
        QStringLiteral("ALTER TABLE products_v5 RENAME TO products"),
        // case_sensitive 1: the names are folded already, by Qt's Unicode
        // rules, and the search text is folded the same way.
        QStringLiteral("CREATE VIRTUAL TABLE product_name_trigrams USING fts5(folded, "
                       "content='products', content_rowid='id', "
                       "tokenize='trigram case_sensitive 1')"),
        QStringLiteral("INSERT INTO product_name_trigrams (product_name_trigrams) "
                       "VALUES ('rebuild')"),
        // Rows above after_id are indexed at the end of a bulk transaction
        // (an import), all at once: several times faster than row by row.
        // The one row lives only within that transaction.
        QStringLiteral("CREATE TABLE product_name_trigrams_pending (after_id INTEGER NOT NULL)"),
        QStringLiteral("CREATE TRIGGER product_name_trigrams_insert AFTER INSERT ON products "
                       "WHEN NOT EXISTS (SELECT 1 FROM product_name_trigrams_pending "
                       "WHERE new.id > after_id) "
                       "BEGIN INSERT INTO product_name_trigrams (rowid, folded) "
                       "VALUES (new.id, new.folded); END"),
        QStringLiteral("CREATE TRIGGER product_name_trigrams_delete AFTER DELETE ON products "
                       "WHEN NOT EXISTS (SELECT 1 FROM product_name_trigrams_pending "
                       "WHERE old.id > after_id) "
                       "BEGIN INSERT INTO product_name_trigrams (product_name_trigrams, rowid, "
                       "folded) VALUES ('delete', old.id, old.folded); END"),
        QStringLiteral("CREATE TRIGGER product_name_trigrams_update AFTER UPDATE OF folded "
                       "ON products WHEN old.folded IS NOT new.folded AND NOT EXISTS "
                       "(SELECT 1 FROM product_name_trigrams_pending WHERE old.id > after_id) "
                       "BEGIN INSERT INTO product_name_trigrams (product_name_trigrams, rowid, "
                       "folded) VALUES ('delete', old.id, old.folded); "
                       "INSERT INTO product_name_trigrams (rowid, folded) "
                       "VALUES (new.id, new.folded); END"),
    },
};

QString sourceText(ProductStore::Source source) {
    return source == ProductStore::Source::Upstream ? QStringLiteral("upstream")
                                                    : QStringLiteral("local");
}

QAtomicInteger<quint64> connectionCounter;

qint64 nowSeconds() {
    return QDateTime::currentSecsSinceEpoch();
}

}  // namespace

SqliteProductStore::SqliteProductStore()
    : connectionName_(QStringLiteral("wedgecast-products-%1").arg(++connectionCounter)) {}

SqliteProductStore::~SqliteProductStore() {
    for (auto* slot : {&selectName_, &saveProduct_, &forgetUnknown_, &touchUnknown_,
                       &insertUnknown_, &selectMiss_, &evictUnknown_, &selectDataVersion_}) {
        slot->reset();  // statements go before their connection
    }
    if (db_.isValid()) {
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(connectionName_);
    }
}

bool SqliteProductStore::open(const QString& path, QString* error) {
    const bool existed = QFileInfo::exists(path);
    if (!existed) {
        // The file holds password hashes: owner only, from its first byte.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            *error = u"cannot create " + path + u": " + file.errorString();
            return false;
        }
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName_);
    if (!db_.isValid()) {
        *error = QStringLiteral("Qt's SQLite driver is missing (Debian: libqt6sql6-sqlite)");
        return false;
    }
    db_.setDatabaseName(path);
    db_.setConnectOptions(u"QSQLITE_BUSY_TIMEOUT="_qs + QString::number(kBusyTimeoutMs));
    if (!db_.open()) {
        *error = u"cannot open " + path + u": " + db_.lastError().text();
        return false;
    }
    QSqlQuery wal(db_);
    if (!wal.exec(QStringLiteral("PRAGMA journal_mode=WAL")) || !wal.next() ||
        wal.value(0).toString().compare(u"wal", Qt::CaseInsensitive) != 0) {
        *error = path + u": cannot switch to WAL mode: " + wal.lastError().text();
        return false;
    }
    wal.finish();  // an active statement would keep the migrations from starting a transaction
    exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    if (!migrate(error)) {
        return false;
    }
    if (!countUnknown()) {
        *error = u"cannot read " + path + u": " + lastError_;
        return false;
    }
    return true;
}

bool SqliteProductStore::exec(const QString& sql) {
    QSqlQuery query(db_);
    if (!query.exec(sql)) {
        lastError_ = query.lastError().text();
        return false;
    }
    return true;
}

QSqlQuery& SqliteProductStore::prepared(std::unique_ptr<QSqlQuery>& slot, const char* sql) {
    if (!slot) {
        slot = std::make_unique<QSqlQuery>(db_);
        slot->prepare(QString::fromLatin1(sql));
    }
    return *slot;
}

int SqliteProductStore::schemaVersion() {
    QSqlQuery query(db_);
    if (query.exec(QStringLiteral("SELECT version FROM schema_version")) && query.next()) {
        return query.value(0).toInt();
    }
    return 0;
}

bool SqliteProductStore::migrate(QString* error) {
    if (!exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"))) {
        *error = u"cannot read the schema version: " + lastError_;
        return false;
    }
    int version = schemaVersion();
    if (version > kSchemaVersion) {
        *error = QStringLiteral(
                     "the database has schema version %1, newer than this program's %2: "
                     "use a newer wedgecast-productdb")
                     .arg(version)
                     .arg(kSchemaVersion);
        return false;
    }
    while (version < kSchemaVersion) {
        bool ok = exec(QStringLiteral("BEGIN IMMEDIATE"));
        for (const QString& sql : kMigrations[version]) {
            ok = ok && exec(sql);
        }
        if (version == 3) {
            ok = ok && foldNames();
        }
        QSqlQuery stamp(db_);
        ok = ok && stamp.exec(QStringLiteral("DELETE FROM schema_version"));
        ok = ok && stamp.prepare(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"));
        stamp.addBindValue(version + 1);
        ok = ok && stamp.exec();
        if (!ok || !exec(QStringLiteral("COMMIT"))) {
            *error = QStringLiteral("cannot bring the schema to version %1: %2")
                         .arg(version + 1)
                         .arg(lastError_.isEmpty() ? stamp.lastError().text() : lastError_);
            rollback();
            return false;
        }
        ++version;
        qCInfo(lcServer, "Database schema now at version %d", version);
    }
    return true;
}

ProductStore::Lookup SqliteProductStore::lookUp(const QString& barcode) {
    QSqlQuery& query = prepared(selectName_, "SELECT name FROM products WHERE barcode = ?");
    query.addBindValue(barcode);
    Lookup found;
    const bool ran = query.exec();
    if (ran && query.next()) {
        found.outcome = Lookup::Outcome::Found;
        found.name = query.value(0).toString();
    } else if (!ran || query.lastError().isValid()) {
        // A read error (a damaged page, a missing table): not an unknown product.
        lastError_ = query.lastError().text();
        found.outcome = Lookup::Outcome::Failed;
    }
    query.finish();  // ends the statement's read of the file
    return found;
}

bool SqliteProductStore::saveProduct(const QString& barcode, const QString& name, Source source) {
    QSqlQuery& save =
        prepared(saveProduct_,
                 "INSERT INTO products (barcode, name, updated, source, folded) "
                 "VALUES (?, ?, ?, ?, ?) "
                 "ON CONFLICT (barcode) DO UPDATE SET name = excluded.name, "
                 "updated = excluded.updated, source = excluded.source, folded = excluded.folded");
    save.addBindValue(barcode);
    save.addBindValue(name);
    save.addBindValue(nowSeconds());
    save.addBindValue(sourceText(source));
    save.addBindValue(name.toCaseFolded());
    if (!save.exec()) {
        lastError_ = save.lastError().text();
        return false;
    }
    if (inBulk_ && unknownCount_ == 0) {
        // Nothing to forget (the common case of an import): counted at
        // begin(), and no other connection writes meanwhile.
        return true;
    }
    QSqlQuery& forget = prepared(forgetUnknown_, "DELETE FROM unknown_barcodes WHERE barcode = ?");
    forget.addBindValue(barcode);
    if (!forget.exec()) {
        lastError_ = forget.lastError().text();
        return false;
    }
    unknownCount_ -= forget.numRowsAffected();
    return true;
}

std::optional<ProductStore::Source> SqliteProductStore::productSource(const QString& barcode) {
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("SELECT source FROM products WHERE barcode = ?"));
    query.addBindValue(barcode);
    if (query.exec() && query.next()) {
        return query.value(0).toString() == sourceText(Source::Upstream) ? Source::Upstream
                                                                         : Source::Local;
    }
    return std::nullopt;
}

bool SqliteProductStore::recordUpstreamMiss(const QString& barcode, const QDateTime& when,
                                            const QDateTime& forgetBefore) {
    QSqlQuery forget(db_);
    forget.prepare(QStringLiteral("DELETE FROM upstream_misses WHERE asked < ?"));
    forget.addBindValue(forgetBefore.toSecsSinceEpoch());
    QSqlQuery insert(db_);
    insert.prepare(
        QStringLiteral("INSERT INTO upstream_misses (barcode, asked) VALUES (?, ?) "
                       "ON CONFLICT (barcode) DO UPDATE SET asked = excluded.asked"));
    insert.addBindValue(barcode);
    insert.addBindValue(when.toSecsSinceEpoch());
    if (!forget.exec() || !insert.exec()) {
        lastError_ = (forget.lastError().isValid() ? forget : insert).lastError().text();
        return false;
    }
    return true;
}

std::optional<QDateTime> SqliteProductStore::upstreamMiss(const QString& barcode) {
    QSqlQuery& query = prepared(selectMiss_, "SELECT asked FROM upstream_misses WHERE barcode = ?");
    query.addBindValue(barcode);
    std::optional<QDateTime> asked;
    if (query.exec() && query.next()) {
        asked = QDateTime::fromSecsSinceEpoch(query.value(0).toLongLong(), Qt::UTC);
    }
    query.finish();
    return asked;
}

bool SqliteProductStore::removeProduct(const QString& barcode) {
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("DELETE FROM products WHERE barcode = ?"));
    query.addBindValue(barcode);
    if (!query.exec()) {
        lastError_ = query.lastError().text();
        return false;
    }
    return query.numRowsAffected() == 1;
}

QList<ProductStore::Product> SqliteProductStore::findProducts(const QString& text, qint64 offset,
                                                              qint64 limit, qint64* total,
                                                              Order order) {
    // Barcodes match from their start, through their unique index (the upper
    // bound is the highest character). Names match anywhere, in any case:
    // through the trigram index for three characters or more, by reading
    // every name for fewer (a trigram index cannot answer those; a short
    // common term still stops at the first page's worth of rows).
    const QString folded = text.toCaseFolded();
    const bool byTrigrams = folded.toUcs4().size() >= 3;
    const QString barcodeMatches =
        QStringLiteral("barcode >= :text AND barcode < :text || char(1114111)");
    const QString scanned = u" WHERE "_qs + barcodeMatches + u" OR instr(folded, :folded) > 0";
    // The matching products' ids (in id order, so a LIMIT stops early).
    const QString indexed = u"SELECT id FROM products WHERE "_qs + barcodeMatches +
                            u" UNION SELECT rowid FROM product_name_trigrams "
                            u"WHERE product_name_trigrams MATCH :phrase ORDER BY 1";
    // One quoted phrase: the text as it is, whatever FTS5 syntax it holds.
    const QString phrase = u'"' + QString(folded).replace(u'"', u"\"\""_qs) + u'"';
    const auto bindSearch = [&](QSqlQuery& query, bool throughIndex) {
        if (text.isEmpty()) {
            return;
        }
        query.bindValue(QStringLiteral(":text"), text);
        query.bindValue(throughIndex ? QStringLiteral(":phrase") : QStringLiteral(":folded"),
                        throughIndex ? phrase : folded);
    };
    QList<Product> result;
    QSqlQuery count(db_);
    // A search's count stops at kMaxCounted + 1: counting more takes a whole scan.
    const QString bound = u" LIMIT "_qs + QString::number(kMaxCounted + 1) + u')';
    count.prepare(text.isEmpty() ? u"SELECT COUNT(*) FROM products"_qs
                  : byTrigrams
                      ? u"SELECT COUNT(*) FROM ("_qs + indexed + bound
                      : u"SELECT COUNT(*) FROM (SELECT 1 FROM products"_qs + scanned + bound);
    bindSearch(count, byTrigrams);
    if (!count.exec() || !count.next()) {
        lastError_ = count.lastError().text();
        *total = 0;
        return result;
    }
    *total = count.value(0).toLongLong();
    // A page of a common term in barcode order: reading the rows in that
    // order finds it sooner than collecting every match from the index.
    const bool pageThroughIndex = byTrigrams && (*total <= kMaxCounted || order != Order::Barcode);
    const QString where = text.isEmpty()     ? QString()
                          : pageThroughIndex ? u" WHERE id IN ("_qs + indexed + u')'
                                             : scanned;
    // Without an index of their own (each would slow every import down), the
    // orders by name and by change sort a whole search: on the admin page's
    // thread, never in a lookup's way.
    const QString orderBy = order == Order::Name      ? u"folded, barcode"_qs
                            : order == Order::Changed ? u"updated DESC, barcode"_qs
                                                      : u"barcode"_qs;
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    query.prepare(u"SELECT barcode, name, source, updated FROM products" + where + u" ORDER BY " +
                  orderBy + u" LIMIT :limit OFFSET :offset");
    bindSearch(query, pageThroughIndex);
    query.bindValue(QStringLiteral(":limit"), limit);
    query.bindValue(QStringLiteral(":offset"), offset);
    if (!query.exec()) {
        lastError_ = query.lastError().text();
        return result;
    }
    while (query.next()) {
        result.append({query.value(0).toString(), query.value(1).toString(),
                       query.value(2).toString() == sourceText(Source::Upstream) ? Source::Upstream
                                                                                 : Source::Local,
                       QDateTime::fromSecsSinceEpoch(query.value(3).toLongLong(), Qt::UTC)});
    }
    return result;
}

bool SqliteProductStore::recordUnknown(const QString& barcode, const QDateTime& when) {
    const qint64 seconds = when.toSecsSinceEpoch();
    QSqlQuery& update =
        prepared(touchUnknown_,
                 "UPDATE unknown_barcodes SET last_seen = ?, count = count + 1 WHERE barcode = ?");
    update.addBindValue(seconds);
    update.addBindValue(barcode);
    if (!update.exec()) {
        lastError_ = update.lastError().text();
        return false;
    }
    if (update.numRowsAffected() > 0) {
        return true;
    }
    // Other connections (the admin page, another process) change the list
    // too: count again after they wrote.
    QSqlQuery& version = prepared(selectDataVersion_, "PRAGMA data_version");
    if (!version.exec() || !version.next()) {
        lastError_ = version.lastError().text();
        return false;
    }
    const qint64 seen = version.value(0).toLongLong();
    version.finish();
    if (seen != dataVersion_ && !inBulk_) {
        if (!countUnknown()) {
            return false;
        }
        dataVersion_ = seen;
    }
    if (unknownCount_ >= kMaxUnknownBarcodes) {
        QSqlQuery& evict = prepared(
            evictUnknown_,
            "DELETE FROM unknown_barcodes WHERE barcode = (SELECT barcode FROM unknown_barcodes "
            "ORDER BY count, last_seen LIMIT 1)");
        if (!evict.exec()) {
            lastError_ = evict.lastError().text();
            return false;
        }
        unknownCount_ -= evict.numRowsAffected();
    }
    QSqlQuery insert(db_);
    insert.prepare(
        QStringLiteral("INSERT INTO unknown_barcodes (barcode, first_seen, last_seen, count) "
                       "VALUES (?, ?, ?, 1)"));
    insert.addBindValue(barcode);
    insert.addBindValue(seconds);
    insert.addBindValue(seconds);
    if (!insert.exec()) {
        lastError_ = insert.lastError().text();
        return false;
    }
    ++unknownCount_;
    return true;
}

QList<ProductStore::UnknownBarcode> SqliteProductStore::unknownBarcodes(qint64 limit) {
    QList<UnknownBarcode> result;
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    query.prepare(
        QStringLiteral("SELECT barcode, first_seen, last_seen, count FROM "
                       "unknown_barcodes ORDER BY last_seen DESC, barcode LIMIT ?"));
    query.addBindValue(limit);
    if (!query.exec()) {
        lastError_ = query.lastError().text();
        return result;
    }
    while (query.next()) {
        result.append({query.value(0).toString(),
                       QDateTime::fromSecsSinceEpoch(query.value(1).toLongLong(), Qt::UTC),
                       QDateTime::fromSecsSinceEpoch(query.value(2).toLongLong(), Qt::UTC),
                       query.value(3).toLongLong()});
    }
    return result;
}

std::optional<QByteArray> SqliteProductStore::passwordHash(const QString& user) {
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("SELECT password_hash FROM users WHERE name = ?"));
    query.addBindValue(user);
    if (query.exec() && query.next()) {
        return query.value(0).toString().toLatin1();
    }
    return std::nullopt;
}

bool SqliteProductStore::addUser(const QString& user, const QByteArray& hash) {
    QSqlQuery query(db_);
    query.prepare(
        QStringLiteral("INSERT INTO users (name, password_hash, created) VALUES (?, ?, ?) "
                       "ON CONFLICT (name) DO NOTHING"));
    query.addBindValue(user);
    query.addBindValue(QString::fromLatin1(hash));
    query.addBindValue(nowSeconds());
    if (!query.exec()) {
        lastError_ = query.lastError().text();
        return false;
    }
    return query.numRowsAffected() == 1;
}

bool SqliteProductStore::setPasswordHash(const QString& user, const QByteArray& hash) {
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("UPDATE users SET password_hash = ? WHERE name = ?"));
    query.addBindValue(QString::fromLatin1(hash));
    query.addBindValue(user);
    if (!query.exec()) {
        lastError_ = query.lastError().text();
        return false;
    }
    return query.numRowsAffected() == 1;
}

bool SqliteProductStore::removeUser(const QString& user) {
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("DELETE FROM users WHERE name = ?"));
    query.addBindValue(user);
    if (!query.exec()) {
        lastError_ = query.lastError().text();
        return false;
    }
    return query.numRowsAffected() == 1;
}

qint64 SqliteProductStore::unknownCount() {
    QSqlQuery count(db_);
    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM unknown_barcodes")) || !count.next()) {
        lastError_ = count.lastError().text();
        return 0;
    }
    return count.value(0).toLongLong();
}

bool SqliteProductStore::dismissUnknown(const QString& barcode) {
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("DELETE FROM unknown_barcodes WHERE barcode = ?"));
    query.addBindValue(barcode);
    if (!query.exec()) {
        lastError_ = query.lastError().text();
        return false;
    }
    unknownCount_ -= query.numRowsAffected();
    return query.numRowsAffected() == 1;
}

bool SqliteProductStore::dismissAllUnknown() {
    if (!exec(QStringLiteral("DELETE FROM unknown_barcodes"))) {
        return false;
    }
    unknownCount_ = 0;
    return true;
}

bool SqliteProductStore::foldNames() {
    // In batches, read before written: no statement writes the rows it reads.
    QSqlQuery select(db_);
    select.prepare(
        QStringLiteral("SELECT rowid, name FROM products WHERE rowid > ? ORDER BY rowid LIMIT "
                       "10000"));
    QSqlQuery update(db_);
    update.prepare(QStringLiteral("UPDATE products SET folded = ? WHERE rowid = ?"));
    qint64 after = -1;
    for (;;) {
        select.addBindValue(after);
        if (!select.exec()) {
            lastError_ = select.lastError().text();
            return false;
        }
        QList<QPair<qint64, QString>> batch;
        while (select.next()) {
            batch.append({select.value(0).toLongLong(), select.value(1).toString()});
        }
        select.finish();
        if (batch.isEmpty()) {
            return true;
        }
        for (const auto& [rowid, name] : batch) {
            update.addBindValue(name.toCaseFolded());
            update.addBindValue(rowid);
            if (!update.exec()) {
                lastError_ = update.lastError().text();
                return false;
            }
        }
        after = batch.last().first;
    }
}

bool SqliteProductStore::countUnknown() {
    QSqlQuery count(db_);
    if (!count.exec(QStringLiteral("SELECT COUNT(*) FROM unknown_barcodes")) || !count.next()) {
        lastError_ = count.lastError().text();
        return false;
    }
    unknownCount_ = count.value(0).toLongLong();
    return true;
}

bool SqliteProductStore::begin() {
    // IMMEDIATE: the write lock is taken now, waiting out another writer. A
    // deferred transaction that reads first cannot wait when it comes to
    // write (in WAL mode its snapshot may be stale), so it would fail at once
    // with "database is locked".
    if (!exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        return false;
    }
    // Another process (a running server) may have added unknown barcodes meanwhile.
    if (!countUnknown() ||
        !exec(QStringLiteral("INSERT INTO product_name_trigrams_pending (after_id) "
                             "SELECT coalesce(max(id), 0) FROM products"))) {
        rollback();
        return false;
    }
    inBulk_ = true;
    return true;
}

bool SqliteProductStore::commit() {
    inBulk_ = false;
    const bool indexed =
        exec(QStringLiteral("INSERT INTO product_name_trigrams (rowid, folded) "
                            "SELECT id, folded FROM products WHERE id > "
                            "(SELECT after_id FROM product_name_trigrams_pending)")) &&
        exec(QStringLiteral("DELETE FROM product_name_trigrams_pending"));
    if (!indexed || !exec(QStringLiteral("COMMIT"))) {
        rollback();
        return false;
    }
    return true;
}

void SqliteProductStore::rollback() {
    inBulk_ = false;
    QSqlQuery query(db_);
    query.exec(QStringLiteral("ROLLBACK"));
}

bool SqliteProductStore::forEachProduct(const std::function<bool(const Product&)>& each) {
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT barcode, name FROM products ORDER BY barcode"))) {
        lastError_ = query.lastError().text();
        return false;
    }
    while (query.next()) {
        if (!each({query.value(0).toString(), query.value(1).toString()})) {
            return true;
        }
    }
    if (query.lastError().isValid()) {
        lastError_ = query.lastError().text();
        return false;
    }
    return true;
}

QString SqliteProductStore::damage() {
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("PRAGMA quick_check(5)"))) {
        return query.lastError().text();
    }
    QStringList problems;
    while (query.next()) {
        const QString line = query.value(0).toString();
        if (line != u"ok") {
            problems.append(line);
        }
    }
    if (query.lastError().isValid()) {
        problems.append(query.lastError().text());
    }
    return problems.join(u"; ");
}

bool SqliteProductStore::readOnly() {
    // Only a write tells: a read-only file still grants the write lock. The
    // write changes nothing and is rolled back.
    QSqlQuery query(db_);
    if (!query.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        return false;  // another writer: the file is writable
    }
    const bool wrote = query.exec(QStringLiteral("UPDATE schema_version SET version = version"));
    const QString text = query.lastError().text();
    query.exec(QStringLiteral("ROLLBACK"));
    return !wrote && text.contains(u"readonly", Qt::CaseInsensitive);
}

QString SqliteProductStore::location() const {
    return db_.databaseName();
}
