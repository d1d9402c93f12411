#include "productdb/product_database_client.h"

#include "productdb/product_prompts.h"
#include "productdb/product_requests.h"
#include "productdb/productdb_log.h"
#include "scan/scan_record.h"
#include "xpl/xpl_component.h"

#include <QPointer>

// Routine lookup failures (nothing listening, time-outs) stay quiet unless asked for.
Q_LOGGING_CATEGORY(lcProductDb, "wedgecast.productdb", QtWarningMsg)

ProductDatabaseClient::ProductDatabaseClient(XplComponent& xpl, ProductPrompts& prompts,
                                             QObject* parent)
    : QObject(parent),
      xpl_(xpl),
      prompts_(prompts),
      xPLInetLookup_(new HttpTransfer(this)),
      xPLInetAdd_(new HttpTransfer(this)) {
    xPLInetLookup_->setChunkLimit(kChunkChars);
    xPLInetAdd_->setChunkLimit(kChunkChars);
    // Queued, so each step (and any dialog it opens) runs from the event loop,
    // not inside the network reply's own signal.
    connect(xPLInetLookup_, &HttpTransfer::finished, this, &ProductDatabaseClient::onLookupFinished,
            Qt::QueuedConnection);
    connect(xPLInetAdd_, &HttpTransfer::finished, this,
            &ProductDatabaseClient::onRegistrationFinished, Qt::QueuedConnection);
}

ProductDatabaseClient::~ProductDatabaseClient() = default;

void ProductDatabaseClient::setTimeouts(std::chrono::milliseconds lookup,
                                        std::chrono::milliseconds registration) {
    lookupTimeout_ = lookup;
    registrationTimeout_ = registration;
}

QString ProductDatabaseClient::config(const char* name) const {
    return xpl_.ConfigValue(QString::fromLatin1(name));
}

void ProductDatabaseClient::GetProduct(const QString& Barcode, Done done) {
    if (done_ != nullptr) {
        done({});  // one call at a time; the pending one keeps its own reply
        return;
    }
    done_ = std::move(done);
    barcode_ = Barcode;
    stage_ = Stage::LookingUp;
    xPLInetLookup_->setRequestTimeout(lookupTimeout_);
    try {
        xPLInetLookup_->Execute(ProductRequests::lookupUrl(config("SERVER"), barcode_));
    } catch (const RuntimeError& e) {
        qCInfo(lcProductDb).noquote() << "product lookup not made:" << e.what();
        complete(QString());
    }
}

void ProductDatabaseClient::cancel() {
    ++call_;
    done_ = nullptr;
    stage_ = Stage::Idle;
    xPLInetLookup_->abort();
    xPLInetAdd_->abort();
}

void ProductDatabaseClient::onLookupFinished() {
    if (!inStage(Stage::LookingUp, xPLInetLookup_)) {
        return;  // the end of an abandoned request, delivered late
    }
    if (xPLInetLookup_->ErrorCode() != 0) {
        qCInfo(lcProductDb).noquote()
            << "product lookup failed, code" << xPLInetLookup_->ErrorCode();
        complete(QString());
        return;
    }
    const QString product =
        ProductRequests::lookupReplyProduct(xPLInetLookup_->GetChunk(kChunkChars));
    if (product != ProductRequests::kUnknownProduct) {
        complete(product);
        return;
    }

    const bool mayAsk = config("INTERACTIVE").toUpper() != u"N";
    const bool mayRegister = !config("USERNAME").isEmpty() && !config("PASSWORD").isEmpty();
    if (!mayAsk || !mayRegister) {
        complete(QString());
        return;
    }

    // The input box is modal: scans typed meanwhile queue in the scan handler,
    // and shutting down may cancel this call, or even delete the client.
    const quint64 call = call_;
    const QPointer<ProductDatabaseClient> self(this);
    stage_ = Stage::Asking;
    const QString answer =
        prompts_.inputBox(QStringLiteral("Product:"), QStringLiteral("New Product"), QString());
    if (self == nullptr || !stillWanted(call)) {
        return;
    }
    if (answer.isEmpty()) {
        complete(QString());
        return;
    }
    if (hasReaderRecordShape(answer)) {
        // The reader's keystrokes went into the box: a scan, not a description.
        // Nothing is registered; the record goes back to be handled as a scan.
        qCInfo(lcProductDb) << "a scan typed into the New Product box is taken as the next scan";
        complete(QString(), answer);
        return;
    }
    description_ = answer;

    stage_ = Stage::Registering;
    xPLInetAdd_->setRequestTimeout(registrationTimeout_);
    try {
        xPLInetAdd_->Execute(ProductRequests::registrationUrl(
            config("SERVER"), config("USERNAME"), config("PASSWORD"), barcode_, description_));
    } catch (const RuntimeError& e) {
        // The message may not quote the URL: it carries the password.
        qCInfo(lcProductDb).noquote() << "product registration not made:" << e.what();
        complete(QString());
    }
}

void ProductDatabaseClient::onRegistrationFinished() {
    if (!inStage(Stage::Registering, xPLInetAdd_)) {
        return;  // the end of an abandoned request, delivered late
    }
    const quint64 call = call_;
    const QPointer<ProductDatabaseClient> self(this);
    const auto shown = [&] { return self != nullptr && stillWanted(call); };

    if (xPLInetAdd_->ErrorCode() != 0) {
        qCInfo(lcProductDb).noquote()
            << "product registration failed, code" << xPLInetAdd_->ErrorCode();
        showFailure(QStringLiteral("Sorry, unable to Add to database ("));
    } else {
        const QString reply = xPLInetAdd_->GetChunk(kChunkChars);
        if (ProductRequests::registrationUnauthorised(reply)) {
            showFailure(QStringLiteral("Sorry, unauthorised to add to database ("));
        }
        if (shown() && ProductRequests::registrationFailed(reply)) {
            showFailure(QStringLiteral("Sorry, failed to add to database ("));
        }
    }
    if (shown()) {
        complete(description_);
    }
}

void ProductDatabaseClient::showFailure(const QString& before) {
    // SERVER as it is when the box is built.
    prompts_.messageBox(before + config("SERVER") + u")!", QStringLiteral("Failed"));
}

void ProductDatabaseClient::complete(const QString& product, const QString& typedRecord) {
    // Copied first: callers pass members that are cleared here.
    const ProductAnswer answer{product, typedRecord};
    Done done = std::move(done_);
    done_ = nullptr;
    stage_ = Stage::Idle;
    barcode_.clear();
    description_.clear();
    // `done` may start the next lookup at once.
    done(answer);
}
