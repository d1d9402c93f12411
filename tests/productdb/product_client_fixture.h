// Shared set-up of the product database client tests: a scripted HTTP server
// on 127.0.0.1, the real scan handler with an in-memory xPL component, and
// scripted prompts; plus helpers for records, bodies and replies.
#pragma once

#include "productdb/product_database_client.h"
#include "productdb/scripted_prompts.h"
#include "scan/scan_handler.h"
#include "scan/scan_view.h"
#include "support/recording_xpl.h"
#include "tools/scripted_http_server.h"

#include <QObject>
#include <memory>

Q_DECLARE_METATYPE(ScriptedReply)

struct TextView : ScanView {
    QString input;
    QString lbl1, lbl2, lbl3, lbl4;
    QString inputText() const override { return input; }
    void clearInput() override { input.clear(); }
    void showSymbology(const QString& t) override { lbl1 = t; }
    void showBarcode(const QString& t) override { lbl2 = t; }
    void showSerial(const QString& t) override { lbl3 = t; }
    void showProduct(const QString& t) override { lbl4 = t; }
};

inline const QString kPassword = QStringLiteral("s3cr3t&pw");
inline const QString kBarcode = QStringLiteral("5000112637922");

// A reader record with this barcode (symbology "UA2").
QString record(const QString& barcode);
// The trigger body of such a record with this product, as sent.
QString body(const QString& barcode, const QString& product);
// `size` bytes of every value, no text.
QByteArray binary(qsizetype size);
ScriptedReply withEnding(ScriptedReply reply, ScriptedReply::Ending ending);
ScriptedReply withStatus(ScriptedReply reply, int status, QByteArray reason);

class ProductClientFixture : public QObject {
    Q_OBJECT

  protected:
    // Called from each test class's initTestCase, init and cleanup slots.
    static void setUpCase();
    void setUp();
    void tearDown();

    QString server() const { return server_->hostPort(); }
    QStringList bodies() const;
    QByteArrayList linesWith(const char* part) const;
    bool waitForMessages(int count, int timeoutMs = 5000);

    std::unique_ptr<ScriptedHttpServer> server_;
    std::unique_ptr<RecordingXpl> xpl_;
    std::unique_ptr<TextView> view_;
    std::unique_ptr<ScriptedPrompts> prompts_;
    std::unique_ptr<ProductDatabaseClient> client_;
    std::unique_ptr<ScanHandler> handler_;
    QStringList log_;
    QStringList warnings_;  // messages of type warning and above

    // What the server answers to lookups and to registrations.
    ScriptedReply lookupReply_;
    ScriptedReply registrationReply_;
};
