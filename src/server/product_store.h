// The product database's storage, whatever engine holds it: the products
// (each marked as named here or taken from the upstream products API), the
// barcodes asked for but unknown, the upstream's recent misses, and the
// accounts. One object is one connection, used by one thread at a time; the
// server gives each of its worker threads its own.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <functional>
#include <optional>

class ProductStore {
  public:
    // Unknown barcodes kept at most, so a flood of made-up barcodes cannot
    // fill the disk. When full, a new one takes the place of the one looked
    // up least often, the oldest first: made-up barcodes (each looked up
    // once) push out each other, never a barcode looked up twice.
    static constexpr qint64 kMaxUnknownBarcodes = 100'000;

    ProductStore() = default;
    virtual ~ProductStore() = default;
    ProductStore(const ProductStore&) = delete;
    ProductStore& operator=(const ProductStore&) = delete;

    enum class Source { Local, Upstream };

    // A product lookup: a read error is not an unknown product.
    struct Lookup {
        enum class Outcome { Found, Missing, Failed } outcome = Outcome::Missing;
        QString name;  // when found
    };
    virtual Lookup lookUp(const QString& barcode) = 0;
    // The name, or nothing when missing or unreadable (lastError() tells).
    std::optional<QString> productName(const QString& barcode) {
        Lookup found = lookUp(barcode);
        return found.outcome == Lookup::Outcome::Found ? std::optional<QString>(found.name)
                                                       : std::nullopt;
    }
    // Adds or renames a product; its barcode leaves the unknown list.
    virtual bool saveProduct(const QString& barcode, const QString& name,
                             Source source = Source::Local) = 0;
    virtual std::optional<Source> productSource(const QString& barcode) = 0;
    // Removes a product; false when there was none (or on an error).
    virtual bool removeProduct(const QString& barcode) = 0;

    // The upstream products API's misses: when it last said it does not know
    // a barcode. Misses older than `forgetBefore` are dropped on each record.
    virtual bool recordUpstreamMiss(const QString& barcode, const QDateTime& when,
                                    const QDateTime& forgetBefore) = 0;
    virtual std::optional<QDateTime> upstreamMiss(const QString& barcode) = 0;

    struct Product {
        QString barcode;
        QString name;
        Source source = Source::Local;  // (findProducts only)
        QDateTime updated;              // last named or renamed (findProducts only)
    };
    // Matches of a search counted at most (a search's count takes a scan).
    static constexpr qint64 kMaxCounted = 10'000;
    // One page of the products whose barcode holds `text` or whose name
    // holds it in any letter case (all when empty), ordered by barcode;
    // `total` gets how many match in all, or kMaxCounted + 1 for more.
    // Orders of findProducts: by barcode, by name (any letter case), newest change first.
    enum class Order { Barcode, Name, Changed };
    virtual QList<Product> findProducts(const QString& text, qint64 offset, qint64 limit,
                                        qint64* total, Order order = Order::Barcode) = 0;
    // Every product, ordered by barcode, handed to `each` until it returns
    // false. False on a read error.
    virtual bool forEachProduct(const std::function<bool(const Product&)>& each) = 0;

    struct UnknownBarcode {
        QString barcode;
        QDateTime firstSeen;
        QDateTime lastSeen;
        qint64 count = 0;
    };
    // Counts one lookup of an unknown barcode at `when`.
    virtual bool recordUnknown(const QString& barcode, const QDateTime& when) = 0;
    // The newest `limit` unknown barcodes (all when negative), newest first.
    virtual QList<UnknownBarcode> unknownBarcodes(qint64 limit = -1) = 0;
    virtual qint64 unknownCount() = 0;
    // Takes `barcode` off the unknown list; false when it was not there.
    virtual bool dismissUnknown(const QString& barcode) = 0;
    // Empties the unknown list; false on an error.
    virtual bool dismissAllUnknown() = 0;

    virtual std::optional<QByteArray> passwordHash(const QString& user) = 0;
    virtual bool addUser(const QString& user, const QByteArray& hash) = 0;  // false when it exists
    virtual bool setPasswordHash(const QString& user,
                                 const QByteArray& hash) = 0;  // false when missing
    virtual bool removeUser(const QString& user) = 0;          // false when missing

    // Bulk writing (import): one transaction around many saveProduct calls.
    // begin() takes the right to write at once (waiting a while for another
    // writer), so the transaction cannot fail half-way for want of it.
    virtual bool begin() = 0;
    virtual bool commit() = 0;
    virtual void rollback() = 0;

    // A thorough check of what is stored, for the start of the server:
    // empty when sound, else what is wrong.
    virtual QString damage() = 0;
    // True when this connection cannot write (a read-only file or folder).
    virtual bool readOnly() = 0;
    // Where the products are, for messages (a file name, a server).
    virtual QString location() const = 0;

    QString lastError() const { return lastError_; }

  protected:
    QString lastError_;
};
