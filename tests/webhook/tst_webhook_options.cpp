// The webhook's options: addresses and headers, good and bad.
#include "webhook/webhook_options.h"

#include <QCommandLineParser>
#include <QTest>

class TestWebhookOptions : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void options_data();
    void options();
};

void TestWebhookOptions::options_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expected");  // "URL|URL;Name=value|...", or the error

    QTest::newRow("off") << QStringList{} << "";
    QTest::newRow("two addresses and a header")
        << QStringList{"--webhook",        "http://127.0.0.1:1880/scan",
                       "--webhook",        "https://n8n.example/webhook/abc?x=1",
                       "--webhook-header", "Authorization:  Bearer t0k3n "}
        << "http://127.0.0.1:1880/scan|https://n8n.example/webhook/abc?x=1;Authorization=Bearer "
           "t0k3n";
    QTest::newRow("the same address twice is one")
        << QStringList{"--webhook", "http://h/a", "--webhook", "http://h/a"} << "http://h/a;";
    QTest::newRow("not http") << QStringList{"--webhook", "ftp://h/a"}
                              << "error: invalid --webhook address 'ftp://h/a'";
    QTest::newRow("no host") << QStringList{"--webhook", "http:///a"}
                             << "error: invalid --webhook address";
    QTest::newRow("header without colon")
        << QStringList{"--webhook", "http://h/", "--webhook-header", "Authorization Bearer x"}
        << "error: --webhook-header: expected 'Name: value'";
    QTest::newRow("header name with a space")
        << QStringList{"--webhook", "http://h/", "--webhook-header", "X Token: 1"}
        << "error: --webhook-header: expected 'Name: value'";
    QTest::newRow("header without webhook")
        << QStringList{"--webhook-header", "A: b"} << "error: --webhook-header needs --webhook";
}

void TestWebhookOptions::options() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, expected);
    QCommandLineParser parser;
    addWebhookOptions(parser);
    QVERIFY(parser.parse(QStringList{"wedgecast"} + arguments));
    WebhookSettings settings;
    QString error;
    if (!readWebhookOptions(parser, settings, error)) {
        QVERIFY2(expected.startsWith("error: "), qPrintable(error));
        QVERIFY2(error.contains(expected.mid(7)), qPrintable(error));
        QVERIFY(!error.contains("t0k3n"));
        return;
    }
    QStringList urls;
    for (const QUrl& url : settings.urls) {
        urls << url.toString();
    }
    QStringList headers;
    for (const auto& [name, value] : settings.headers) {
        headers << QString::fromLatin1(name + '=' + value);
    }
    QCOMPARE(settings.urls.isEmpty() ? QString() : urls.join(u'|') + u';' + headers.join(u'|'),
             expected);
}

QTEST_GUILESS_MAIN(TestWebhookOptions)
#include "tst_webhook_options.moc"
