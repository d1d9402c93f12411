// The configuration store: reading by index, what is stored, the file.
#include "xpl/xpl_config_store.h"

#include "locked_folder.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Warnings of the wedgecast.xpl category logged while a WarningCapture lives.
QStringList* capturedWarnings = nullptr;

class WarningCapture {
  public:
    WarningCapture() {
        capturedWarnings = &lines;
        previous_ = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
                if (type == QtWarningMsg && qstrcmp(context.category, "wedgecast.xpl") == 0) {
                    capturedWarnings->append(text);
                }
            });
    }
    ~WarningCapture() {
        qInstallMessageHandler(previous_);
        capturedWarnings = nullptr;
    }
    WarningCapture(const WarningCapture&) = delete;
    WarningCapture& operator=(const WarningCapture&) = delete;

    QStringList lines;

  private:
    QtMessageHandler previous_;
};

void writeFile(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
}

// One stored setting as JSON: null for an item whose stored values were not taken.
QJsonValue stored(const XplConfigStore& store, const QString& field) {
    if (field == u"source") {
        return store.source;
    }
    if (field == u"renamedFrom") {
        return store.renamedFrom;
    }
    if (field == u"interval") {
        return store.interval;
    }
    if (field == u"group" || field == u"filter") {
        return QJsonArray::fromStringList(field == u"group" ? store.groups : store.filters);
    }
    const XplConfigStore::Item* item = store.item(field);
    return item != nullptr && item->stored ? QJsonValue(QJsonArray::fromStringList(item->values))
                                           : QJsonValue();
}

}  // namespace

class TestXplConfigStore : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void readsByIndex_data();
    void readsByIndex();
    void roundTripKeepsOnlyStoredValues();
    void unreadableFilesAreMovedAside_data();
    void unreadableFilesAreMovedAside();
    void invalidStoredValuesFallBack_data();
    void invalidStoredValuesFallBack();
    void failedSaveKeepsOldFile_data();
    void failedSaveKeepsOldFile();
    void leftoverTemporaryIsRemoved();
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

void TestXplConfigStore::invalidStoredValuesFallBack_data() {
    QTest::addColumn<QJsonObject>("settings");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QJsonValue>("expected");
    const auto items = [](const char* name, const QStringList& values) {
        return QJsonObject{{QString::fromLatin1(name), QJsonArray::fromStringList(values)}};
    };
    QTest::newRow("source with a space")
        << QJsonObject{{"source", "orven-skando.my host"}} << "source" << QJsonValue("");
    QTest::newRow("source with a slash and dots")
        << QJsonObject{{"source", "orven-skando.a/../b"}} << "source" << QJsonValue("");
    QTest::newRow("renamedFrom not an identifier")
        << QJsonObject{{"renamedFrom", "x"}} << "renamedFrom" << QJsonValue("");
    QTest::newRow("interval 100000")
        << QJsonObject{{"interval", 100000}} << "interval" << QJsonValue(0);
    QTest::newRow("interval not a number")
        << QJsonObject{{"interval", "5"}} << "interval" << QJsonValue(0);
    QStringList many;
    for (int i = 0; i < 2000; ++i) {
        many << QStringLiteral("xpl-group.g%1").arg(i);
    }
    QTest::newRow("2000 groups") << QJsonObject{{"group", QJsonArray::fromStringList(many)}}
                                 << "group"
                                 << QJsonValue(QJsonArray::fromStringList(many.mid(0, 16)));
    QTest::newRow("invalid filters")
        << QJsonObject{{"filter", QJsonArray{"xpl-trig.*.*.*.barcode.*", "a.b.c",
                                             "*.vendorwaytoolong.*.*.*.*"}}}
        << "filter" << QJsonValue(QJsonArray{"xpl-trig.*.*.*.barcode.*"});
    QTest::newRow("barcode over 64 bytes keeps its position")
        << QJsonObject{{"items", items("barcodes", {"AAA", QString(65, u'B'), "CCC"})}}
        << "barcodes" << QJsonValue(QJsonArray{"AAA", "", "CCC"});
    QTest::newRow("17 barcodes")
        << QJsonObject{{"items", items("barcodes", QStringList(17, QStringLiteral("A")))}}
        << "barcodes"
        << QJsonValue(QJsonArray::fromStringList(QStringList(16, QStringLiteral("A"))));
    QTest::newRow("server over 255 bytes")
        << QJsonObject{{"items", items("server", {QString(128, QChar(0x00e9))})}} << "server"
        << QJsonValue();
    QTest::newRow("server with a line break")
        << QJsonObject{{"items", items("server", {"a\nb"})}} << "server" << QJsonValue();
}

void TestXplConfigStore::invalidStoredValuesFallBack() {
    QFETCH(QJsonObject, settings);
    QFETCH(QString, field);
    QFETCH(QJsonValue, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("xpl-settings.json"));
    // Every file holds these valid values as well: they are kept.
    QJsonObject root = settings;
    root.insert(u"format", 1);
    QJsonObject items = root.value(u"items").toObject();
    items.insert(u"username", QJsonArray{"ann"});
    root.insert(u"items", items);
    if (!root.contains(u"source")) {
        root.insert(u"source", "orven-skando.kept");
    }
    writeFile(path, QJsonDocument(root).toJson());

    WarningCapture warnings;
    XplConfigStore store(path);
    store.load();
    for (const char* name : {"BARCODES", "SERVER", "USERNAME"}) {
        store.declare(QString::fromLatin1(name), QStringLiteral("OPTION"),
                      qstrcmp(name, "BARCODES") == 0 ? 16 : 1);
    }
    QCOMPARE(stored(store, field), expected);
    QCOMPARE(store.value(u"USERNAME", 0), QStringLiteral("ann"));
    if (field != u"source") {
        QCOMPARE(store.source, QStringLiteral("orven-skando.kept"));
    }
    QVERIFY(store.movedAsidePath().isEmpty());
    QCOMPARE(warnings.lines.size(), 1);
    QVERIFY2(warnings.lines.first().contains(path), qPrintable(warnings.lines.first()));
}

void TestXplConfigStore::failedSaveKeepsOldFile_data() {
    QTest::addColumn<bool>("lockedFolder");
    // A folder where the file should be: the final rename fails, even for root.
    QTest::newRow("rename fails") << false;
    // A folder that takes no new file: the temporary file cannot be created.
    QTest::newRow("temporary cannot be created") << true;
}

void TestXplConfigStore::failedSaveKeepsOldFile() {
    QFETCH(bool, lockedFolder);
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("config"));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/xpl-settings.json");
    auto unlock = qScopeGuard([&] {
        if (lockedFolder) {
            lockFolder(folder, false);  // or the temporary folder cannot be removed
        }
    });
    if (!lockedFolder) {
        QVERIFY(QDir().mkpath(path + QStringLiteral("/keep")));
    } else if (!lockFolder(folder, true)) {
        QSKIP("this file system cannot keep root from writing to a folder");
    }
    XplConfigStore store(path);
    store.source = QStringLiteral("a-b.c");
    QVERIFY(!store.save());
    QVERIFY2(store.lastError().contains(path), qPrintable(store.lastError()));
    QCOMPARE(QFileInfo(path + QStringLiteral("/keep")).isDir(), !lockedFolder);
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());  // no temporary left
}

void TestXplConfigStore::leftoverTemporaryIsRemoved() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("xpl-settings.json"));
    const QStringList others = {"xpl-settings.json", "xpl-settings.json.corrupt",
                                "xpl-settings.json.corrupt-20260101", "source.cfg.a1B2c3",
                                "xpl-settings.json.a1-2c3"};
    for (const QString& name : others) {
        writeFile(dir.filePath(name), "x");
    }
    writeFile(path, R"({"format":1,"items":{"server":["kept"]}})");
    // What a save cut short by a crash leaves.
    writeFile(path + QStringLiteral(".a1B2c3"), R"({"format":1,"it)");
    XplConfigStore store(path);
    store.declare(QStringLiteral("SERVER"), QStringLiteral("RECONF"), 1);
    store.load();
    QCOMPARE(store.value(u"SERVER", 0), QStringLiteral("kept"));
    QStringList left = QDir(dir.path()).entryList(QDir::Files);
    QStringList expected = others;
    left.sort();
    expected.sort();
    QCOMPARE(left, expected);
}

QTEST_GUILESS_MAIN(TestXplConfigStore)
#include "tst_xpl_config_store.moc"
