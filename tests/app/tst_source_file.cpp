// Reading and writing "source.cfg".
#include "app/source_file.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestSourceFile : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void firstField_data();
    void firstField();
    void writesOneLineAtomically();
};

void TestSourceFile::firstField_data() {
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("field");
    QTest::newRow("empty") << ""
                           << "";
    QTest::newRow("plain") << "a-b.c\r\n"
                           << "a-b.c";
    QTest::newRow("LF only") << "a-b.c\nnext"
                             << "a-b.c";
    QTest::newRow("leading spaces") << "   a-b.c"
                                    << "a-b.c";
    QTest::newRow("comma ends it") << "a-b.c,d"
                                   << "a-b.c";
    QTest::newRow("quoted keeps comma") << "\"a,b\",c"
                                        << "a,b";
    QTest::newRow("quote never closed") << "\"a-b.c"
                                        << "a-b.c";
    QTest::newRow("tab is not skipped") << "\ta-b.c"
                                        << "\ta-b.c";
}

void TestSourceFile::firstField() {
    QFETCH(QString, content);
    QFETCH(QString, field);
    QCOMPARE(SourceFile::firstField(content), field);
}

void TestSourceFile::writesOneLineAtomically() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("source.cfg"));
    QVERIFY(SourceFile::write(path, QStringLiteral("acme-scan.one"), nullptr));
    QVERIFY(SourceFile::write(path, QStringLiteral("acme-scan.two"), nullptr));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("acme-scan.two\r\n"));
    QCOMPARE(SourceFile::read(path), std::optional<QString>(QStringLiteral("acme-scan.two")));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"source.cfg"});  // no leftovers

    QString error;
    QVERIFY(!SourceFile::write(dir.filePath(QStringLiteral("no/such/source.cfg")),
                               QStringLiteral("acme-scan.x"), &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(SourceFile::read(dir.filePath(QStringLiteral("absent.cfg"))), std::nullopt);
}

QTEST_APPLESS_MAIN(TestSourceFile)
#include "tst_source_file.moc"
