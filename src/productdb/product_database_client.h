// The product step of a scan: asks the product database for a barcode's
// product and, when the database does not know it and the user may add
// products, asks for a description and registers it. Asynchronous: the
// answer comes back through the lookup's callback once everything has ended.
#pragma once

#include "productdb/http_transfer.h"
#include "scan/product_lookup.h"

#include <QObject>
#include <QString>
#include <chrono>

class ProductPrompts;
class XplComponent;

class ProductDatabaseClient : public QObject, public ProductLookup {
    Q_OBJECT

  public:
    static constexpr std::chrono::milliseconds kLookupTimeout{10000};
    static constexpr std::chrono::milliseconds kRegistrationTimeout{15000};
    static constexpr int kChunkChars = 1000;  // of a reply only this much is read

    // SERVER, INTERACTIVE, USERNAME and PASSWORD are read from `xpl` at each
    // use; `prompts` shows the description box and the failure messages.
    // Both must outlive the client.
    ProductDatabaseClient(XplComponent& xpl, ProductPrompts& prompts, QObject* parent = nullptr);
    ~ProductDatabaseClient() override;

    // Request time-outs (10 s and 15 s unless changed).
    void setTimeouts(std::chrono::milliseconds lookup, std::chrono::milliseconds registration);
    std::chrono::milliseconds lookupTimeout() const { return lookupTimeout_; }
    std::chrono::milliseconds registrationTimeout() const { return registrationTimeout_; }

    // Finds the product of `Barcode` (own copy kept) and calls `done` once
    // with it, or with the empty text when there is none. Nothing is looked
    // up while an earlier call is pending: that call gets the empty text at once.
    // An answer in the description box that has the shape of a reader record
    // is not registered: it comes back in the answer as a typed record.
    void GetProduct(const QString& Barcode, Done done);

    // ProductLookup
    void lookUp(const QString& barcode, Done done) override {
        GetProduct(barcode, std::move(done));
    }
    void cancel() override;

  private:
    enum class Stage { Idle, LookingUp, Asking, Registering };

    void onLookupFinished();
    void onRegistrationFinished();
    // Ends the pending call with `product`; `typedRecord` is a reader record
    // answered in the description box, handed back to be handled as a scan.
    void complete(const QString& product, const QString& typedRecord = QString());
    QString config(const char* name) const;
    void showFailure(const QString& before);
    bool stillWanted(quint64 call) const { return call == call_ && done_ != nullptr; }
    bool inStage(Stage stage, const HttpTransfer* transfer) const {
        return done_ != nullptr && stage_ == stage && !transfer->StillExecuting();
    }

    XplComponent& xpl_;
    ProductPrompts& prompts_;
    HttpTransfer* xPLInetLookup_;
    HttpTransfer* xPLInetAdd_;
    std::chrono::milliseconds lookupTimeout_ = kLookupTimeout;
    std::chrono::milliseconds registrationTimeout_ = kRegistrationTimeout;

    // The pending call.
    Stage stage_ = Stage::Idle;  // a transfer's late "finished" counts only in its own stage
    Done done_;
    QString barcode_;
    QString description_;
    quint64 call_ = 0;  // tells an abandoned call apart after a modal dialog
};
