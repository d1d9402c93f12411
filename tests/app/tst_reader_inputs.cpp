// The program's readers: devices named on the command line, and with "auto"
// readers plugged in later (reported by a monitor the test drives), each read
// until it ends and then no longer counted.
#include "app/reader_inputs.h"
#include "input/event_stream.h"

#include <unistd.h>
#include <QDir>
#include <QHash>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

// Devices under `folder` plugged in as the test says, and looked at as it
// says: no input device can be made here.
class PlugMonitor : public ReaderMonitor {
  public:
    explicit PlugMonitor(const QString& folder) : folder_(folder) {}
    // A barcode reader plugged in (as udev reports one); the first
    // `unreadableLooks` looks at it fail, as while udev sets its permissions.
    void plug(const QString& node, int unreadableLooks = 0) {
        readers_[node] = unreadableLooks;
        Q_EMIT inputAdded(node);
    }
    // Any other input device plugged in.
    void plugInput(const QString& node) { Q_EMIT inputAdded(node); }

    Probe probe(const QString& node) const override {
        const auto it = readers_.find(node);
        if (it == readers_.end()) {
            return Probe::NotReader;
        }
        if (it.value() > 0) {
            --it.value();
            return Probe::Unreadable;
        }
        return Probe::Reader;
    }
    QString unavailableReason() const override { return unavailable; }
    QString deviceFolder() const override { return folder_; }

    QString unavailable;  // why nothing plugged in would be seen; empty: it would

  private:
    QString folder_;
    mutable QHash<QString, int> readers_;  // looks that still fail, by node
};

// What `run` writes on standard error.
QByteArray standardErrorOf(const std::function<void()>& run) {
    QTemporaryFile file;
    if (!file.open()) {
        qFatal("cannot make a file for standard error");
    }
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(file.handle(), STDERR_FILENO);
    run();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    file.seek(0);
    return file.readAll();
}

QString writeCapture(const QTemporaryDir& dir, const QString& name, const QStringList& records) {
    EventStream events;
    for (const QString& record : records) {
        events.us(record).enter();
    }
    QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(events.data()) != events.data().size()) {
        qFatal("cannot write the capture");
    }
    return path;
}

}  // namespace

class TestReaderInputs : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void readersPluggedInLater() {
        QTemporaryDir dir;
        PlugMonitor monitor(dir.path());
        ReaderInputs readers({QStringLiteral("auto")}, ReaderOptions(), &monitor);
        QSignalSpy records(&readers, &ReaderInputs::recordRead);
        QSignalSpy finished(&readers, &ReaderInputs::sourceFinished);
        QSignalSpy added(&readers, &ReaderInputs::readerAdded);
        QCOMPARE(readers.count(), 0);  // no reader here at start
        QVERIFY(readers.watching());

        const QString first = writeCapture(dir, QStringLiteral("first"), {"12345670", "abc"});
        monitor.plug(first);
        monitor.plug(first);  // reported twice: opened once
        QCOMPARE(readers.count(), 1);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0).at(0).toString(), first);
        QTRY_COMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toString(), first);  // named for the tray's message
        QCOMPARE(readers.count(), 0);
        QCOMPARE(records.count(), 2);
        QCOMPARE(records.at(0).at(0).toString(), QStringLiteral("12345670"));
        QCOMPARE(records.at(1).at(0).toString(), QStringLiteral("abc"));

        // The same node again (a reader unplugged and plugged back) is read again.
        monitor.plug(first);
        QCOMPARE(added.count(), 2);
        QTRY_COMPARE(finished.count(), 2);
        QCOMPARE(records.count(), 4);
        QVERIFY(readers.watching());
    }

    void namedDevicesOnly() {
        QTemporaryDir dir;
        PlugMonitor monitor(dir.path());
        const QString named = writeCapture(dir, QStringLiteral("named"), {"x"});
        ReaderInputs readers({named, named, dir.filePath(QStringLiteral("missing"))},
                             ReaderOptions(), &monitor);
        QSignalSpy records(&readers, &ReaderInputs::recordRead);
        QCOMPARE(readers.count(), 1);  // named twice; the missing one is waited for
        QVERIFY(readers.watching());
        monitor.plug(writeCapture(dir, QStringLiteral("plugged"), {"y"}));
        QCOMPARE(readers.count(), 1);  // without "auto" nothing plugged in is taken
        QTRY_COMPARE(readers.count(), 0);
        QCOMPARE(records.count(), 1);
    }

    // A reader that "auto" is told about is tried again for a few seconds
    // while it cannot be looked at, or looked at but not opened, as right
    // after udev announces it.
    void autoRetriesAReaderJustPluggedIn_data() {
        QTest::addColumn<int>("unreadableLooks");
        QTest::addColumn<bool>("openableAtFirst");
        QTest::newRow("cannot be looked at at first") << 2 << true;
        QTest::newRow("looked at, but cannot be opened at first") << 0 << false;
        QTest::newRow("neither at first") << 1 << false;
    }

    void autoRetriesAReaderJustPluggedIn() {
        QFETCH(int, unreadableLooks);
        QFETCH(bool, openableAtFirst);
        QTemporaryDir dir;
        PlugMonitor monitor(dir.path());
        ReaderInputs readers({QStringLiteral("auto")}, ReaderOptions(), &monitor);
        QSignalSpy records(&readers, &ReaderInputs::recordRead);
        const QString node = dir.filePath(QStringLiteral("event3"));
        if (!openableAtFirst) {
            // Not a capture at all yet: the open fails.
            QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("event3")));
            QTimer::singleShot(150, [&] {
                QDir(node).removeRecursively();
                writeCapture(dir, QStringLiteral("event3"), {"12345670"});
            });
        } else {
            writeCapture(dir, QStringLiteral("event3"), {"12345670"});
        }
        monitor.plug(node, unreadableLooks);
        QTRY_COMPARE(records.count(), 1);
        QCOMPARE(records.at(0).at(1).toString(), node);
    }

    // Only a missing stable name under the device folder is waited for: any
    // other missing path is a mistake (a mistyped capture), reported at once.
    void missingNamedDevices_data() {
        QTest::addColumn<QString>("device");  // DEV: the device folder, OUT: elsewhere
        QTest::addColumn<bool>("waited");
        QTest::newRow("by-id link under the device folder")
            << "DEV/input/by-id/usb-Reader-event-kbd" << true;
        QTest::newRow("link of the udev rule") << "DEV/wedgecast/reader0" << true;
        QTest::newRow("bare event node") << "DEV/input/event42" << false;
        QTest::newRow("mistyped capture elsewhere") << "OUT/scna.events" << false;
        QTest::newRow("device-like name elsewhere")
            << "OUT/input/by-id/usb-Reader-event-kbd" << false;
    }

    void missingNamedDevices() {
        QFETCH(QString, device);
        QFETCH(bool, waited);
        QTemporaryDir devices;
        QTemporaryDir elsewhere;
        device.replace(u"DEV"_s, devices.path()).replace(u"OUT"_s, elsewhere.path());
        PlugMonitor monitor(devices.path());
        ReaderInputs readers({device}, ReaderOptions(), &monitor);
        QCOMPARE(readers.count(), 0);
        QCOMPARE(readers.watching(), waited);
        QCOMPARE(readers.allFailed(), !waited);
    }

    // Without hot-plug events (no udev daemon) the program says so once,
    // whatever it would wait for; with nothing to wait for it says nothing.
    void hotPlugUnavailableIsSaidOnce_data() {
        QTest::addColumn<QStringList>("devices");  // DEV: the device folder
        QTest::addColumn<bool>("said");
        QTest::newRow("auto and a missing link")
            << QStringList{"auto", "DEV/input/by-id/usb-Reader-event-kbd"} << true;
        QTest::newRow("auto twice") << QStringList{"auto", "auto"} << true;
        QTest::newRow("nothing waited for") << QStringList{"DEV/input/event9"} << false;
    }

    void hotPlugUnavailableIsSaidOnce() {
        QFETCH(QStringList, devices);
        QFETCH(bool, said);
        QTemporaryDir dir;
        PlugMonitor monitor(dir.path());
        monitor.unavailable = QStringLiteral("no udev daemon is running");
        devices.replaceInStrings(u"DEV"_s, dir.path());
        const QByteArray errors =
            standardErrorOf([&] { ReaderInputs readers(devices, ReaderOptions(), &monitor); });
        QCOMPARE(errors.count("wedgecast: hot-plug is unavailable: no udev daemon is running; "
                              "readers plugged in later are not seen\n"),
                 said ? 1 : 0);
    }

    // A reader named by a stable link (by-id) that is not plugged in yet is
    // taken when its node appears, even when the node cannot be read at first
    // (udev gives it its permissions a moment later); a bare eventN name and
    // a capture are not waited for.
    void namedReaderIsTakenWhenPluggedIn() {
        QTemporaryDir dir;
        PlugMonitor monitor(dir.path());
        const QString node = dir.filePath(QStringLiteral("event-node"));
        const QString link = dir.filePath(QStringLiteral("usb-Reader-event-kbd"));
        QVERIFY(QFile::link(node, link));
        ReaderInputs readers({link, dir.filePath(QStringLiteral("event7"))}, ReaderOptions(),
                             &monitor);
        QSignalSpy records(&readers, &ReaderInputs::recordRead);
        QSignalSpy added(&readers, &ReaderInputs::readerAdded);
        QCOMPARE(readers.count(), 0);
        QVERIFY(readers.watching());

        // The node appears but cannot be read yet (here: not a capture at all).
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("event-node")));
        monitor.plugInput(node);
        QCOMPARE(readers.count(), 0);
        QVERIFY(QDir(node).removeRecursively());
        writeCapture(dir, QStringLiteral("event-node"), {"12345670"});
        QTRY_COMPARE(records.count(), 1);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added.at(0).at(0).toString(), link);
        // A capture is read once: nothing is waited for any more.
        QTRY_COMPARE(readers.count(), 0);
        QVERIFY(!readers.watching());
    }
};

QTEST_GUILESS_MAIN(TestReaderInputs)
#include "tst_reader_inputs.moc"
