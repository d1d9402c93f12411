// The on-disk queue of scans waiting for the broker: order, acknowledgement,
// the bound, compaction, recovery from a torn last record or a damaged one,
// and a full disk (a small tmpfs) while the file is damaged.
#include "common/scan_queue.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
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
    void damagedRecordIsSkipped_data();
    void damagedRecordIsSkipped();
    void tornTailOnFullDisk();
    void damageOnFullDiskHoldsAppends();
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

// Records written by hand: u32 body length, u32 CRC-32 of the body, body
// (u8 kind, u64 sequence number, for a scan u16 topic length, topic, payload).
quint32 bitwiseCrc32(const QByteArray& bytes) {
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<quint8>(c);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ ((crc & 1u) ? 0xEDB88320u : 0u);
        }
    }
    return ~crc;
}

QByteArray littleEndian(quint64 value, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
    return out;
}

QByteArray record(const QByteArray& body) {
    return littleEndian(body.size(), 4) + littleEndian(bitwiseCrc32(body), 4) + body;
}

QByteArray scanRecord(int i) {
    const QByteArray topic = "t/" + QByteArray::number(i);
    return record('\x01' + littleEndian(i, 8) + littleEndian(topic.size(), 2) + topic + payload(i));
}

QByteArray doneRecord(int i) {
    return record('\x02' + littleEndian(i, 8));
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Fills what is left of the file system holding `path`.
void fillDisk(const QString& path) {
    QFile filler(path);
    if (!filler.open(QIODevice::WriteOnly)) {
        return;
    }
    const QByteArray block(512, 'x');
    while (filler.write(block) == block.size() && filler.flush()) {
    }
    const QByteArray byte(1, 'x');
    while (filler.write(byte) == 1 && filler.flush()) {
    }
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

void TestScanQueue::damagedRecordIsSkipped_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("lost");  // as the warning counts it
    QTest::addColumn<QList<int>>("kept");

    const auto flip = [](QByteArray bytes, qsizetype at) {
        bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
        return bytes;
    };
    const QByteArray r1 = scanRecord(1), r2 = scanRecord(2), r3 = scanRecord(3), r4 = scanRecord(4);
    QTest::newRow("payload byte of the second of four")
        << r1 + flip(r2, r2.size() - 3) + r3 + r4 << "1 record" << QList<int>{1, 3, 4};
    QTest::newRow("length of the second of four")
        << r1 + flip(r2, 0) + r3 + r4 << "at most 3 record" << QList<int>{1, 3, 4};
    QTest::newRow("checksum of the first")
        << flip(r1, 5) + r2 + r3 << "1 record" << QList<int>{2, 3};
    QTest::newRow("junk between records") << r1 + r2 + QByteArray("\x13\0\0\0junk", 8) + r3
                                          << "at most 1 record" << QList<int>{1, 2, 3};
    QTest::newRow("a damaged acknowledgement: its scan goes out again")
        << r1 + r2 + flip(doneRecord(2), 12) + r3 << "1 record" << QList<int>{1, 2, 3};
    QTest::newRow("torn record in the middle")
        << r1 + r2.first(10) + r3 << "at most 1 record" << QList<int>{1, 3};
}

void TestScanQueue::damagedRecordIsSkipped() {
    QFETCH(QByteArray, file);
    QFETCH(QString, lost);
    QFETCH(QList<int>, kept);
    QVERIFY(writeAll(path(), file));
    QStringList expected;
    for (const int i : kept) {
        expected += expectedScans(i, i);
    }
    {
        QTest::ignoreMessage(
            QtWarningMsg,
            QRegularExpression("queue .* is damaged: .* skipped, " + lost + R"(\(s\) lost .* \()" +
                               QString::number(kept.size()) + " scans wait\\)"));
        ScanQueue queue(path());
        QVERIFY(queue.open());
        QCOMPARE(contents(queue), expected);
        QVERIFY(queue.append("t/9", payload(9)) > quint64(kept.last()));
    }
    // The damage was rewritten away: the next start reads everything, quietly.
    ScanQueue queue(path());
    QVERIFY(queue.open());
    QCOMPARE(contents(queue), expected + expectedScans(9, 9));
}

namespace {

// A 16 KiB tmpfs on `dir`, unmounted when the guard goes.
bool mountSmallDisk(const QString& dir, QString& why) {
    QProcess mount;
    mount.start("mount", {"-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", dir});
    if (!mount.waitForFinished() || mount.exitCode() != 0) {
        why = QString::fromLocal8Bit(mount.readAllStandardError()).trimmed() + mount.errorString();
        return false;
    }
    return true;
}

void unmount(const QString& dir) {
    QProcess::execute("umount", {dir});
}

}  // namespace

void TestScanQueue::tornTailOnFullDisk() {
    const QString disk = dir_->filePath("disk");
    QVERIFY(QDir().mkpath(disk));
    QString why;
    if (!mountSmallDisk(disk, why)) {
        QSKIP(qPrintable("cannot mount a tmpfs for the full disk: " + why));
    }
    const auto guard = qScopeGuard([&] { unmount(disk); });
    const QString queuePath = disk + "/queue.bin";
    QVERIFY(writeAll(queuePath, scanRecord(1) + scanRecord(2) + scanRecord(3).chopped(4)));
    fillDisk(disk + "/filler");
    {
        // No room to rewrite the file: the torn bytes are cut off instead, so
        // new scans (which fit in the file's last block) follow good records.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("ends in an incomplete record"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot rewrite"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("damaged tail is cut off"));
        ScanQueue queue(queuePath);
        QVERIFY(queue.open());
        fill(queue, 4, 6);
    }
    ScanQueue queue(queuePath);
    QVERIFY(queue.open());
    QCOMPARE(contents(queue), expectedScans(1, 2) + expectedScans(4, 6));
}

void TestScanQueue::damageOnFullDiskHoldsAppends() {
    const QString disk = dir_->filePath("disk");
    QVERIFY(QDir().mkpath(disk));
    QString why;
    if (!mountSmallDisk(disk, why)) {
        QSKIP(qPrintable("cannot mount a tmpfs for the full disk: " + why));
    }
    const auto guard = qScopeGuard([&] { unmount(disk); });
    const QString queuePath = disk + "/queue.bin";
    QByteArray damaged = scanRecord(1) + scanRecord(2) + scanRecord(3);
    damaged[scanRecord(1).size() + 20] = 'X';
    QVERIFY(writeAll(queuePath, damaged));
    fillDisk(disk + "/filler");

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("is damaged: .* 1 record"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("cannot rewrite"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("wait in memory only"));
    ScanQueue queue(queuePath);
    queue.setRecoverEvery(50);
    QVERIFY(queue.open());
    // Good records follow the damage: nothing may go after it, nor cut it off.
    fill(queue, 4, 5);
    queue.acknowledge(queue.pending().front().seq);
    QTest::qWait(100);
    queue.acknowledge(queue.pending().front().seq);  // tries to rewrite: still no room
    QCOMPARE(readAll(queuePath), damaged);
    QCOMPARE(contents(queue), expectedScans(4, 5));

    // Room again: the next scan rewrites the file with everything waiting.
    QVERIFY(QFile::remove(disk + "/filler"));
    QTest::qWait(100);
    fill(queue, 6, 6);
    ScanQueue reader(queuePath + ".copy");
    QVERIFY(QFile::copy(queuePath, queuePath + ".copy"));
    QVERIFY(reader.open());
    QCOMPARE(contents(reader), expectedScans(4, 6));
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
