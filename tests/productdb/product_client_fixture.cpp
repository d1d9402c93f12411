#include "productdb/product_client_fixture.h"

#include "productdb/modxpl.h"
#include "support/cuecat_encoder.h"

#include <QTest>

using namespace std::chrono_literals;

QString record(const QString& barcode) {
    return encodeCueCatRecord(QStringLiteral("000000002152520801"), QStringLiteral("UA2"), barcode);
}

QString body(const QString& barcode, const QString& product) {
    // On the wire a product stays one line: its tabs and line breaks are spaces.
    QString line = product;
    line.replace(u'\t', u' ').replace(u'\r', u' ').replace(u'\n', u' ');
    return u"barcode=" + barcode + (product.isEmpty() ? QString() : u"\nproduct=" + line) +
           u"\nsymbol=UA2\n";
}

QByteArray binary(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(i % 251);
    }
    return bytes;
}

ScriptedReply withEnding(ScriptedReply reply, ScriptedReply::Ending ending) {
    reply.ending = ending;
    return reply;
}

ScriptedReply withStatus(ScriptedReply reply, int status, QByteArray reason) {
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

namespace {

QStringList* logSink = nullptr;
QStringList* warningSink = nullptr;

void collectLog(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (logSink != nullptr) {
        logSink->append(message);
    }
    if (warningSink != nullptr && type != QtDebugMsg && type != QtInfoMsg) {
        warningSink->append(message);
    }
}

}  // namespace

void ProductClientFixture::setUpCase() {
    modxPL::InitURLSafe();
    qInstallMessageHandler(collectLog);
}

void ProductClientFixture::setUp() {
    server_ = std::make_unique<ScriptedHttpServer>();
    QVERIFY2(server_->listen(), qPrintable(server_->errorString()));
    lookupReply_ = ScriptedReply::text("<html><body>product</body></html>");
    registrationReply_ = ScriptedReply::text("<html><body>OK</body></html>");
    server_->handler = [this](const QByteArray& line) {
        return line.contains("?user=") ? registrationReply_ : lookupReply_;
    };

    xpl_ = std::make_unique<RecordingXpl>();
    for (const char* name : {"COMMANDS", "BARCODES"}) {
        xpl_->AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 16);
    }
    for (const char* name : {"SERVER", "USERNAME", "PASSWORD", "INTERACTIVE", "SERIALNUM"}) {
        xpl_->AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 1);
    }
    xpl_->ConfigValue(QStringLiteral("SERVER"), server());
    xpl_->ConfigValue(QStringLiteral("USERNAME"), QStringLiteral("anne"));
    xpl_->ConfigValue(QStringLiteral("PASSWORD"), kPassword);
    xpl_->ConfigValue(QStringLiteral("INTERACTIVE"), QStringLiteral("Y"));
    xpl_->ConfigValue(QStringLiteral("SERIALNUM"), QStringLiteral("N"));

    view_ = std::make_unique<TextView>();
    prompts_ = std::make_unique<ScriptedPrompts>();
    client_ = std::make_unique<ProductDatabaseClient>(*xpl_, *prompts_);
    client_->setTimeouts(400ms, 600ms);
    handler_ = std::make_unique<ScanHandler>(*view_, *xpl_);
    handler_->setProductLookup(client_.get());
    log_.clear();
    warnings_.clear();
    logSink = &log_;
    warningSink = &warnings_;
}

void ProductClientFixture::tearDown() {
    logSink = nullptr;
    warningSink = nullptr;
    handler_.reset();
    client_.reset();
    server_.reset();
    for (const QString& line : std::as_const(log_)) {
        QVERIFY2(!line.contains(kPassword) && !line.contains(u"s3cr3t"), qPrintable(line));
    }
}

QStringList ProductClientFixture::bodies() const {
    QStringList result;
    for (const SentMessage& m : std::as_const(xpl_->sent)) {
        result << m.body;
    }
    return result;
}

QByteArrayList ProductClientFixture::linesWith(const char* part) const {
    QByteArrayList result;
    for (const QByteArray& line : std::as_const(server_->requestLines)) {
        if (line.contains(part)) {
            result << line;
        }
    }
    return result;
}

bool ProductClientFixture::waitForMessages(int count, int timeoutMs) {
    return QTest::qWaitFor([&] { return xpl_->sent.size() >= count; }, timeoutMs) &&
           xpl_->sent.size() == count;
}
