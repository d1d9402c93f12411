// The on-disk queue of scans waiting for the broker: order, acknowledgement,
// the bound, compaction and recovery from a torn last record.
#include "mqtt/scan_queue.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

class TestScanQueue : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void keepsOrderAcrossReopen();
    void tornTail_data();
    void tornTail();
    void bound_data();
    void bound();
    void compaction();
    void oneProcessAtATime();
    void unknownAcknowledgementIgnored();

  private:
    QString path() const { return dir_->filePath("queue.bin"); }
    std::unique_ptr<QTemporaryDir> dir_;
};

namespace {

QByteArray payload(int i) {
    return "{\"barcode\":\"" + QByteArray::number(i) + "\"}";
}

QStringList contents(const ScanQueue& queue) {
    QStringList out;
    for (const ScanQueue::Entry& entry : queue.pending()) {
        out << entry.topic + u' ' + QString::fromUtf8(entry.payload);
    }
    return out;
}

QStringList expectedScans(int first, int last) {
    QStringList out;
    for (int i = first; i <= last; ++i) {
        out << u"t/" + QString::number(i) + u' ' + QString::fromUtf8(payload(i));
    }
    return out;
}

void fill(ScanQueue& queue, int first, int last) {
    for (int i = first; i <= last; ++i) {
        queue.append(u"t/" + QString::number(i), payload(i));
    }
}

}  // namespace

void TestScanQueue::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestScanQueue::keepsOrderAcrossReopen() {
    quint64 second = 0;
    {
        ScanQueue queue(path());
        QVERIFY(queue.open());
        queue.append("t/1", payload(1));
        second = queue.append("t/2", payload(2));
        queue.append("t/3", payload(3));
        queue.acknowledge(second);
    }
    ScanQueue queue(path());
    QVERIFY(queue.open());
    QCOMPARE(contents(queue),
             (QStringList{expectedScans(1, 1).first(), expectedScans(3, 3).first()}));
    // New scans get numbers after every old one.
    QVERIFY(queue.append("t/4", payload(4)) > second + 1);
}

void TestScanQueue::tornTail_data() {
    QTest::addColumn<int>("cut");             // bytes cut off the end
    QTest::addColumn<QByteArray>("garbage");  // bytes added at the end
    QTest::addColumn<int>("flipFromEnd");     // byte flipped, counted from the end (0: none)
    QTest::addColumn<int>("kept");            // scans left of 3

    QTest::newRow("intact") << 0 << QByteArray() << 0 << 3;
    QTest::newRow("last byte missing") << 1 << QByteArray() << 0 << 2;
    QTest::newRow("only part of a header") << 0 << QByteArray("\x20\x00\x00", 3) << 0 << 3;
    QTest::newRow("header without body")
        << 0 << QByteArray("\x20\x00\x00\x00\x01\x02\x03\x04", 8) << 0 << 3;
    QTest::newRow("damaged last record") << 0 << QByteArray() << 3 << 2;
    QTest::newRow("absurd length") << 0 << QByteArray("\xff\xff\xff\xff\0\0\0\0xx", 10) << 0 << 3;
}

void TestScanQueue::tornTail() {
    QFETCH(int, cut);
    QFETCH(QByteArray, garbage);
    QFETCH(int, flipFromEnd);
    QFETCH(int, kept);
    {
        ScanQueue queue(path());
        QVERIFY(queue.open());
        fill(queue, 1, 3);
    }
    {
        QFile file(path());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        bytes.chop(cut);
        bytes += garbage;
        if (flipFromEnd > 0) {
            bytes[bytes.size() - flipFromEnd] =
                static_cast<char>(bytes[bytes.size() - flipFromEnd] ^ 0x40);
        }
        QVERIFY(file.resize(0));
        QVERIFY(file.seek(0));
        file.write(bytes);
    }
    {
        if (cut > 0 || !garbage.isEmpty() || flipFromEnd > 0) {
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression("ends in an incomplete record .* dropped"));
        }
        ScanQueue queue(path());
        QVERIFY(queue.open());
        QCOMPARE(contents(queue), expectedScans(1, kept));
        queue.append("t/9", payload(9));
    }
    // The damage was cut off, so what came after it reads back too.
    ScanQueue queue(path());
    QVERIFY(queue.open());
    QCOMPARE(contents(queue), expectedScans(1, kept) + expectedScans(9, 9));
}

void TestScanQueue::bound_data() {
    QTest::addColumn<int>("maxScans");
    QTest::addColumn<int>("maxRecords");  // byte bound, in records of the test's size
    QTest::addColumn<int>("firstKept");   // of 7 appended

    QTest::newRow("scan count") << 5 << 100 << 3;
    QTest::newRow("bytes") << 100 << 4 << 4;
    QTest::newRow("within both") << 7 << 7 << 1;
}

void TestScanQueue::bound() {
    QFETCH(int, maxScans);
    QFETCH(int, maxRecords);
    QFETCH(int, firstKept);
    const qint64 maxBytes = maxRecords * scanRecordSize("t/1", payload(1));
    {
        ScanQueue queue(path(), maxScans, maxBytes);
        QVERIFY(queue.open());
        fill(queue, 1, 7);
        QCOMPARE(contents(queue), expectedScans(firstKept, 7));
        QCOMPARE(queue.dropped(), quint64(firstKept - 1));
    }
    ScanQueue queue(path(), maxScans, maxBytes);
    QVERIFY(queue.open());
    QCOMPARE(contents(queue), expectedScans(firstKept, 7));
}

void TestScanQueue::compaction() {
    {
        ScanQueue queue(path());
        QVERIFY(queue.open());
        fill(queue, 1, 3000);
        const qint64 full = QFileInfo(path()).size();
        while (queue.size() > 10) {
            queue.acknowledge(queue.pending().front().seq);
        }
        // Acknowledged scans do not pile up in the file.
        QVERIFY2(QFileInfo(path()).size() < full / 2,
                 qPrintable(QString::number(QFileInfo(path()).size())));
    }
    ScanQueue queue(path());
    QVERIFY(queue.open());
    QCOMPARE(contents(queue), expectedScans(2991, 3000));
    while (!queue.isEmpty()) {
        queue.acknowledge(queue.pending().front().seq);
    }
    QCOMPARE(QFileInfo(path()).size(), 0);
}

void TestScanQueue::oneProcessAtATime() {
    ScanQueue first(path());
    QVERIFY(first.open());
    fill(first, 1, 2);
    ScanQueue second(path());
    QString error;
    QVERIFY(!second.open(&error));
    QVERIFY2(error.contains("another process"), qPrintable(error));
    QVERIFY(second.isEmpty());
    QCOMPARE(contents(first), expectedScans(1, 2));
}

void TestScanQueue::unknownAcknowledgementIgnored() {
    ScanQueue queue(path());
    QVERIFY(queue.open());
    fill(queue, 1, 2);
    queue.acknowledge(999);
    QCOMPARE(contents(queue), expectedScans(1, 2));
}

QTEST_GUILESS_MAIN(TestScanQueue)
#include "tst_scan_queue.moc"
