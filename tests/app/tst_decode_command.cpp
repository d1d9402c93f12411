// The decode command, run as the real program.
#include "support/cuecat_encoder.h"

#include <QProcess>
#include <QTest>

class TestDecodeCommand : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void run_data();
    void run();
};

void TestDecodeCommand::run_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("errContains");

    QTest::newRow("record") << QStringList{"decode",
                                           encodeCueCatRecord("123", "E13", "5012345678900")}
                            << 0 << QByteArray("serial=123\nsymbol=E13\nbarcode=5012345678900\n")
                            << QByteArray();
    QTest::newRow("plain line, UTF-8 out")
        << QStringList{"decode", QStringLiteral("caf\u00e9")} << 0
        << QByteArray("serial=\nsymbol=\nbarcode=caf\xc3\xa9\n") << QByteArray();
    QTest::newRow("record after --")
        << QStringList{"decode", "--", "-1"} << 0 << QByteArray("serial=\nsymbol=\nbarcode=-1\n")
        << QByteArray();
    QTest::newRow("missing record")
        << QStringList{"decode"} << 2 << QByteArray() << QByteArray("exactly one RECORD");
    QTest::newRow("unknown option")
        << QStringList{"--bogus"} << 2 << QByteArray() << QByteArray("bogus");
    QTest::newRow("version") << QStringList{"--version"} << 0 << QByteArray("wedgecast ")
                             << QByteArray();
}

void TestDecodeCommand::run() {
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, errContains);
    QProcess p;
    p.start(QStringLiteral(WEDGECAST_BINARY), args);
    QVERIFY2(p.waitForFinished(20000), qPrintable(p.errorString()));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), exitCode);
    QVERIFY2(p.readAllStandardOutput().startsWith(out), "unexpected output");
    QVERIFY(p.readAllStandardError().contains(errContains));
}

QTEST_GUILESS_MAIN(TestDecodeCommand)
#include "tst_decode_command.moc"
