// The wedgecast-productdb program as a user runs it: account commands,
// import and export, serving on a free loopback port (plain and TLS), and
// usage mistakes; two servers sharing one PostgreSQL database.
#include "server/postgres_cluster.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

namespace {

struct Run {
    int status = -1;
    QString out;
    QString err;
    QString all() const { return out + err; }
};

}  // namespace

class TestProductdbProgram : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void accounts();
    void importExport_data();
    void importExport();
    void importThenServe();
    void serveTls();
    void warnsWithoutTlsOffLoopback();
    void usageMistakes_data();
    void usageMistakes();
    void twoServersShareOnePostgres();

    // NOLINTNEXTLINE(readability-redundant-access-specifiers)
  private:
    Run run(QStringList arguments, const QByteArray& input = {});
    // Starts serving; returns the port from the first line, 0 on failure.
    quint16 startServing(QProcess& process, const QStringList& extra = {});
    // The same on the database of `arguments` (--database and what goes with it).
    quint16 startServingOn(QProcess& process, const QStringList& arguments);
    QString database() const { return dir_.filePath(QStringLiteral("db.sqlite")); }

    QTemporaryDir dir_;
};

void TestProductdbProgram::init() {
    QFile::remove(database());
}

Run TestProductdbProgram::run(QStringList arguments, const QByteArray& input) {
    arguments.prepend(database());
    arguments.prepend(QStringLiteral("--database"));
    QProcess process;
    process.start(QStringLiteral(WEDGECAST_PRODUCTDB_BINARY), arguments);
    process.write(input);
    process.closeWriteChannel();
    Run result;
    if (process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit) {
        result.status = process.exitCode();
    }
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

void TestProductdbProgram::accounts() {
    const auto check = [&](const QStringList& args, const QByteArray& input, int status,
                           const QString& said) {
        const Run r = run(args, input);
        QVERIFY2(r.status == status, qPrintable(r.all()));
        QVERIFY2(r.all().contains(said), qPrintable(r.all()));
        QVERIFY(!r.all().contains(u"pw-one") && !r.all().contains(u"pw-two"));
    };
    check({"user", "add", "anne"}, "p\n", 1, "shorter than 8 characters");
    check({"user", "add", "anne"}, "pw-one-long\n", 0, "user anne added");
    check({"user", "add", "anne"}, "pw-two-long\n", 1, "exists already");
    check({"user", "passwd", "bob"}, "pw-two-long\n", 1, "no user bob");
    check({"user", "passwd", "anne"}, "pw-short\n", 0, "new password");
    check({"user", "passwd", "anne"}, "pw-two\r\n", 1, "shorter than 8 characters");
    check({"user", "add", "bob"}, "", 1, "no password");
    check({"user", "add", "bob"}, QStringLiteral("t\u00e9\u2615\n").toUtf8(), 1,
          "Windows-1252 only");
    check({"user", "add", "b\tb"}, "pw-one\n", 2, "control character");
    check({"user", "remove", "anne"}, "", 0, "user anne removed");
    check({"user", "remove", "anne"}, "", 1, "no user anne");
}

void TestProductdbProgram::importExport_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("exported");
    QTest::addColumn<QString>("said");

    QTest::newRow("with header") << QByteArray("barcode,name\n2,Milk\n1,Tea\n")
                                 << QByteArray("barcode,name\n1,Tea\n2,Milk\n")
                                 << "imported 2 products, skipped 0 rows";
    QTest::newRow("without header, CRLF, byte order mark")
        << QByteArray(
               "\xEF\xBB\xBF"
               "1,Tea\r\n2,Caf\xC3\xA9\r\n")
        << QByteArray("barcode,name\n1,Tea\n2,Caf\xC3\xA9\n") << "imported 2 products";
    QTest::newRow("quoted fields")
        << QByteArray("1,\"Tea, green\"\n\"2\",\"say \"\"hi\"\"\"\n3,\"two\nlines\"\n")
        << QByteArray("barcode,name\n1,\"Tea, green\"\n2,\"say \"\"hi\"\"\"\n3,\"two\nlines\"\n")
        << "imported 3 products";
    QTest::newRow("later rows rename")
        << QByteArray("1,Tea\n1,Green tea\n") << QByteArray("barcode,name\n1,Green tea\n")
        << "imported 2 products";
    QTest::newRow("unusable rows skipped")
        << QByteArray("1,Tea\n,No barcode\n2,\n3\n4,FAILED\n5,a</body>\n\n6,Ok\n")
        << QByteArray("barcode,name\n1,Tea\n6,Ok\n") << "imported 2 products, skipped 5 rows";
    QTest::newRow("over-long rows skipped")
        << "1,Tea\n2," + QByteArray(70'000, 'x') + "\n3,\"" + QByteArray(70'000, 'y') +
               "\n\"\n4,Milk\n5,\"a\n" + QByteArray(70'000, 'z') + "\nb\"\n6,Ok"
        << QByteArray("barcode,name\n1,Tea\n4,Milk\n6,Ok\n")
        << "imported 3 products, skipped 3 rows";
    QTest::newRow("Open Food Facts export")
        << QByteArray(
               "code\turl\tproduct_name\tbrands\n"
               "3017620422003\thttp://x\tNutella\tFerrero\n"
               "0000\thttp://y\t\tnone\n"
               "5449000000996\thttp://z\t\"Coca-Cola\" \xE2\x84\xA2\tCoca-Cola\n")
        << QByteArray(
               "barcode,name\n3017620422003,Nutella\n"
               "5449000000996,\"\"\"Coca-Cola\"\" \xE2\x84\xA2\"\n")
        << "imported 2 products, skipped 1 rows";
    QTest::newRow("tab-separated without the columns")
        << QByteArray("a\tb\n1\tTea\n") << QByteArray("barcode,name\n") << "needs the columns";
}

void TestProductdbProgram::importExport() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, exported);
    QFETCH(QString, said);
    const QString path = dir_.filePath(QStringLiteral("in.csv"));
    QFile in(path);
    QVERIFY(in.open(QIODevice::WriteOnly | QIODevice::Truncate));
    in.write(file);
    in.close();
    const Run imported = run({QStringLiteral("import"), path});
    QVERIFY2(imported.all().contains(said), qPrintable(imported.all()));
    const Run fromStdin = run({QStringLiteral("import"), QStringLiteral("-")}, file);
    QCOMPARE(fromStdin.status, imported.status);
    const Run out = run({QStringLiteral("export")});
    QCOMPARE(out.status, 0);
    QCOMPARE(out.out.toUtf8(), exported);
}

quint16 TestProductdbProgram::startServing(QProcess& process, const QStringList& extra) {
    return startServingOn(process, QStringList{QStringLiteral("--database"), database()} + extra);
}

quint16 TestProductdbProgram::startServingOn(QProcess& process, const QStringList& arguments) {
    process.start(
        QStringLiteral(WEDGECAST_PRODUCTDB_BINARY),
        arguments + QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    if (!process.waitForReadyRead(30000)) {
        return 0;
    }
    const QString line = QString::fromUtf8(process.readLine());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("on https?://127\\.0\\.0\\.1:(\\d+)$"))
            .match(line.trimmed());
    return m.hasMatch() ? m.captured(1).toUShort() : 0;
}

// One GET; the reply up to the end of its page (the connection stays open).
static QByteArray get(QTcpSocket& socket, const QByteArray& target) {
    socket.write("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray reply;
    while (!reply.endsWith("</html>\n") && socket.waitForReadyRead(15000)) {
        reply += socket.readAll();
    }
    return reply;
}

void TestProductdbProgram::importThenServe() {
    QCOMPARE(run({QStringLiteral("import"), QStringLiteral("-")}, "1,Tea\n").status, 0);
    QProcess server;
    const quint16 port = startServing(server);
    QVERIFY2(port != 0, server.readAllStandardError().constData());
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(socket.waitForConnected(5000));
    const QByteArray reply = get(socket, "/?1");
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    QVERIFY(reply.contains("Content-Type: text/html; charset=utf-8\r\n"));
    QVERIFY(reply.contains("<body>Tea</body>"));
    ::kill(static_cast<pid_t>(server.processId()), SIGTERM);
    QVERIFY(server.waitForFinished(10000));
    QCOMPARE(server.exitStatus(), QProcess::NormalExit);
    QCOMPARE(server.exitCode(), 0);
}

void TestProductdbProgram::serveTls() {
    const QString cert = dir_.filePath(QStringLiteral("cert.pem"));
    const QString key = dir_.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                   "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert});
    QVERIFY2(openssl.waitForFinished(30000) && openssl.exitCode() == 0,
             openssl.readAllStandardError().constData());
    QProcess server;
    const quint16 port = startServing(server, {"--tls-cert", cert, "--tls-key", key});
    QVERIFY2(port != 0, server.readAllStandardError().constData());
    QSslSocket socket;
    socket.setPeerVerifyMode(QSslSocket::VerifyNone);  // a certificate made for this test
    socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
    QVERIFY(get(socket, "/?1").contains("<body>FAILED</body>"));
    server.kill();
    server.waitForFinished(5000);
}

void TestProductdbProgram::warnsWithoutTlsOffLoopback() {
    // Inside a network namespace of its own that has only a loopback
    // interface, so listening on every address reaches nothing outside.
    const QString name =
        QStringLiteral("wedgecast-productdb-%1").arg(QCoreApplication::applicationPid());
    if (QProcess::execute(QStringLiteral("ip"), {"netns", "add", name}) != 0) {
        QSKIP("cannot make a network namespace (needs root and ip)");
    }
    const auto removeNamespace = qScopeGuard([&] {
        QProcess::execute(QStringLiteral("ip"), {"netns", "delete", name});
    });
    QProcess server;
    server.start(QStringLiteral("ip"),
                 {"netns", "exec", name, QStringLiteral(WEDGECAST_PRODUCTDB_BINARY), "--database",
                  database(), "--listen", "0.0.0.0:0"});
    QVERIFY(server.waitForReadyRead(30000));
    QVERIFY(server.readLine().contains("on http://0.0.0.0:"));
    QByteArray said;
    QTRY_VERIFY((said += server.readAllStandardError()).contains("without TLS"));
    server.kill();
    server.waitForFinished(5000);
}

void TestProductdbProgram::usageMistakes_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("version") << QStringList{"--version"} << 0 << "wedgecast-productdb 0.";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "user add NAME";
    QTest::newRow("listen without port") << QStringList{"--listen", "127.0.0.1"} << 2 << "--listen";
    QTest::newRow("listen, IPv6 without brackets")
        << QStringList{"--listen", "::1:80"} << 2 << "--listen";
    QTest::newRow("certificate without key")
        << QStringList{"--tls-cert", "c.pem"} << 2 << "go together";
    QTest::newRow("unknown command") << QStringList{"serve"} << 2 << "unknown command";
    QTest::newRow("user without name") << QStringList{"user", "add"} << 2 << "exactly one name";
    QTest::newRow("import without file") << QStringList{"import"} << 2 << "import needs one file";
    QTest::newRow("missing file") << QStringList{"import", "/nonexistent/x.csv"} << 1
                                  << "cannot read";
    QTest::newRow("not an address") << QStringList{"--listen", "256.0.0.1:1"} << 2 << "--listen";
    QTest::newRow("upstream without scheme")
        << QStringList{"--upstream", "127.0.0.1:9"} << 2 << "--upstream needs";
    QTest::newRow("password file without PostgreSQL")
        << QStringList{"--database-password-file", "pw"} << 2 << "is for a PostgreSQL";
    QTest::newRow("upstream rate zero")
        << QStringList{"--upstream", "http://127.0.0.1:9", "--upstream-rate", "0"} << 2
        << "--upstream-rate needs";
}

void TestProductdbProgram::usageMistakes() {
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, said);
    const Run r = run(arguments);
    QCOMPARE(r.status, status);
    QVERIFY2(r.all().contains(said), qPrintable(r.all()));
}

void TestProductdbProgram::twoServersShareOnePostgres() {
    PostgresCluster postgres;
    QString error;
    const QString password = QStringLiteral("pg-secret-pw");
    QVERIFY2(postgres.create(&error, password), qPrintable(error));
    QVERIFY2(postgres.freshDatabase(u"shop"_qs, &error), qPrintable(error));
    const QString passwordFile = dir_.filePath(QStringLiteral("pg-password"));
    QFile file(passwordFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(password.toUtf8() + "\n");
    file.close();
    const QStringList on{u"--database"_qs, postgres.uri(u"shop"_qs), u"--database-password-file"_qs,
                         passwordFile};

    // The password stands in no argument and no message.
    const QString wrongFile = dir_.filePath(QStringLiteral("wrong-password"));
    QFile wrong(wrongFile);
    QVERIFY(wrong.open(QIODevice::WriteOnly));
    wrong.write("not-the-pw\n");
    wrong.close();
    QProcess refused;
    refused.start(QStringLiteral(WEDGECAST_PRODUCTDB_BINARY),
                  {u"--database"_qs, postgres.uri(u"shop"_qs), u"--database-password-file"_qs,
                   wrongFile, u"export"_qs});
    QVERIFY(refused.waitForFinished(30000));
    const QString said = QString::fromUtf8(refused.readAllStandardError());
    QCOMPARE(refused.exitCode(), 1);
    QVERIFY2(said.contains(u"cannot connect") && !said.contains(u"not-the-pw"), qPrintable(said));

    // Nor when it stands in the URI, before the host or as an option.
    QString uri = postgres.uri(u"shop"_qs);
    const QStringList withPasswords{
        uri.replace(u"postgresql:///"_qs, u"postgresql://wedgecast:wrongsecret@/"_qs),
        postgres.uri(u"shop"_qs) + u"&password=wrongsecret"_qs};
    for (const QString& withPassword : withPasswords) {
        QProcess inUri;
        inUri.start(QStringLiteral(WEDGECAST_PRODUCTDB_BINARY),
                    {u"--database"_qs, withPassword, u"export"_qs});
        QVERIFY(inUri.waitForFinished(30000));
        const QString told = QString::fromUtf8(inUri.readAllStandardError());
        QCOMPARE(inUri.exitCode(), 1);
        QVERIFY2(told.contains(u"cannot connect") && !told.contains(u"wrongsecret"),
                 qPrintable(told));
    }

    QProcess add;
    add.start(QStringLiteral(WEDGECAST_PRODUCTDB_BINARY), on + QStringList{"user", "add", "anne"});
    add.write("anne-long-pw\n");
    add.closeWriteChannel();
    QVERIFY(add.waitForFinished(30000));
    QVERIFY2(add.exitCode() == 0, add.readAllStandardError().constData());
    // PGPASSWORD counts as for psql.
    QProcess exported;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(u"PGPASSWORD"_qs, password);
    exported.setProcessEnvironment(environment);
    exported.start(QStringLiteral(WEDGECAST_PRODUCTDB_BINARY),
                   {u"--database"_qs, postgres.uri(u"shop"_qs), u"export"_qs});
    QVERIFY(exported.waitForFinished(30000));
    QVERIFY2(exported.exitCode() == 0, exported.readAllStandardError().constData());
    QCOMPARE(exported.readAllStandardOutput(), QByteArray("barcode,name\n"));

    QProcess first;
    QProcess second;
    const quint16 firstPort = startServingOn(first, on);
    QVERIFY2(firstPort != 0, first.readAllStandardError().constData());
    const quint16 secondPort = startServingOn(second, on);
    QVERIFY2(secondPort != 0, second.readAllStandardError().constData());
    const auto stop = qScopeGuard([&] {
        for (QProcess* server : {&first, &second}) {
            server->kill();
            server->waitForFinished(5000);
        }
    });
    QTcpSocket one;
    one.connectToHost(QHostAddress::LocalHost, firstPort);
    QVERIFY(one.waitForConnected(5000));
    QTcpSocket two;
    two.connectToHost(QHostAddress::LocalHost, secondPort);
    QVERIFY(two.waitForConnected(5000));

    // Registered through one, known to the other at once.
    QVERIFY(get(two, "/?5000112637922").contains("<body>FAILED</body>"));
    QVERIFY(get(one, "/?user=anne&pwd=anne-long-pw&barcode=5000112637922&desc=Tea")
                .contains("<body>OK</body>"));
    QVERIFY(get(two, "/?5000112637922").contains("<body>Tea</body>"));
    // An account removed through the command counts on both servers.
    QProcess remove;
    remove.start(QStringLiteral(WEDGECAST_PRODUCTDB_BINARY),
                 on + QStringList{"user", "remove", "anne"});
    QVERIFY(remove.waitForFinished(30000));
    QCOMPARE(remove.exitCode(), 0);
    QVERIFY(get(two, "/?user=anne&pwd=anne-long-pw&barcode=1&desc=Milk")
                .contains("<body>UNAUTHORISED</body>"));
    // Unknown lookups through both count as one list.
    for (int i = 0; i < 10; ++i) {
        QVERIFY(get(i % 2 == 0 ? one : two, "/?4006381333931").contains("<body>FAILED</body>"));
    }
    QTRY_COMPARE(
        postgres.query(u"SELECT count FROM unknown_barcodes WHERE barcode = '4006381333931'"_qs,
                       u"shop"_qs, &error),
        u"10"_qs);
}

QTEST_GUILESS_MAIN(TestProductdbProgram)
#include "tst_productdb_program.moc"
