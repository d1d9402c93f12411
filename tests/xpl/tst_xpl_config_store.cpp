// The configuration store: reading by index, what is stored, the file.
#include "xpl/xpl_config_store.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestXplConfigStore : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void readsByIndex_data();
    void readsByIndex();
    void roundTripKeepsOnlyStoredValues();
    void unreadableFilesAreMovedAside_data();
    void unreadableFilesAreMovedAside();
    void failedSaveKeepsOldFile();
};

void TestXplConfigStore::readsByIndex_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("expected");
    QTest::newRow("16-valued, first") << "BARCODES" << 0 << "a";
    QTest::newRow("16-valued, third") << "barcodes" << 2 << "c";
    QTest::newRow("16-valued, unset position") << "BARCODES" << 15 << "";
    QTest::newRow("16-valued, beyond") << "BARCODES" << 16 << "";
    QTest::newRow("single, index 0") << "SERVER" << 0 << "host:80";
    QTest::newRow("single, index 1") << "Server" << 1 << "host:80";
    QTest::newRow("single, index 2") << "SERVER" << 2 << "";
    QTest::newRow("unknown item") << "NOPE" << 0 << "";
}

void TestXplConfigStore::readsByIndex() {
    QFETCH(QString, name);
    QFETCH(int, index);
    XplConfigStore store(QString{});
    store.declare(QStringLiteral("BARCODES"), QStringLiteral("OPTION"), 16);
    store.declare(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
    store.setValues(QStringLiteral("BARCODES"), {"a", "b", "c"}, false);
    store.setValues(QStringLiteral("SERVER"), {"host:80", "ignored"}, false);
    QTEST(store.value(name, index), "expected");
}

void TestXplConfigStore::roundTripKeepsOnlyStoredValues() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sub/xpl-settings.json"));
    {
        XplConfigStore store(path);
        store.declare(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
        store.declare(QStringLiteral("INTERACTIVE"), QStringLiteral("OPTION"), 1);
        store.declare(QStringLiteral("COMMANDS"), QStringLiteral("OPTION"), 16);
        store.setValues(QStringLiteral("SERVER"), {"default:1"}, false);
        store.setValues(QStringLiteral("INTERACTIVE"), {"N"}, true);
        store.setValues(QStringLiteral("COMMANDS"), {}, true);
        store.source = QStringLiteral("orven-skando.b");
        store.renamedFrom = QStringLiteral("orven-skando.a");
        store.interval = 9;
        store.groups = QStringList{QStringLiteral("xpl-group.x")};
        QVERIFY2(store.save(), qPrintable(store.lastError()));
    }
    XplConfigStore store(path);
    store.load();
    QVERIFY(store.movedAsidePath().isEmpty());
    store.declare(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
    store.declare(QStringLiteral("INTERACTIVE"), QStringLiteral("OPTION"), 1);
    store.declare(QStringLiteral("COMMANDS"), QStringLiteral("OPTION"), 16);
    QVERIFY(!store.item(QStringLiteral("SERVER"))->stored);
    QCOMPARE(store.value(QStringLiteral("INTERACTIVE"), 0), QStringLiteral("N"));
    QVERIFY(store.item(QStringLiteral("COMMANDS"))->stored);  // cleared remotely counts
    QCOMPARE(store.source, QStringLiteral("orven-skando.b"));
    QCOMPARE(store.renamedFrom, QStringLiteral("orven-skando.a"));
    QCOMPARE(store.interval, 9);
    QCOMPARE(store.groups, QStringList{QStringLiteral("xpl-group.x")});
    QCOMPARE(QDir(dir.filePath(QStringLiteral("sub"))).entryList(QDir::Files),
             QStringList{QStringLiteral("xpl-settings.json")});  // no temporary left behind
}

void TestXplConfigStore::unreadableFilesAreMovedAside_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("not JSON") << QByteArray("server=x\n");
    QTest::newRow("truncated") << QByteArray("{\"format\":1,\"items\":{\"server\":[\"a\"");
    QTest::newRow("wrong format") << QByteArray("{\"format\":2}");
    QTest::newRow("value not text") << QByteArray("{\"format\":1,\"items\":{\"server\":[5]}}");
    QTest::newRow("binary") << QByteArray("\x00\xff\x01", 3);
}

void TestXplConfigStore::unreadableFilesAreMovedAside() {
    QFETCH(QByteArray, content);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("xpl-settings.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    XplConfigStore store(path);
    store.declare(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
    store.load();
    QCOMPARE(store.value(QStringLiteral("SERVER"), 0), QString());
    QCOMPARE(store.movedAsidePath(), path + QStringLiteral(".corrupt"));
    QFile aside(store.movedAsidePath());
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), content);  // nothing lost
}

void TestXplConfigStore::failedSaveKeepsOldFile() {
    QTemporaryDir dir;
    // A folder where the file should be: the final rename fails, even for root.
    const QString path = dir.filePath(QStringLiteral("xpl-settings.json"));
    QVERIFY(QDir().mkpath(path + QStringLiteral("/keep")));
    XplConfigStore store(path);
    store.source = QStringLiteral("a-b.c");
    QVERIFY(!store.save());
    QVERIFY2(store.lastError().contains(path), qPrintable(store.lastError()));
    QVERIFY(QFileInfo(path + QStringLiteral("/keep")).isDir());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());  // no temporary left
}

QTEST_GUILESS_MAIN(TestXplConfigStore)
#include "tst_xpl_config_store.moc"
