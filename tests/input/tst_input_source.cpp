// Opening readers: clear errors for what is no input device, and captures
// fed through FIFOs as a live device would feed them: events split across
// reads, two readers typing at the same moment.
#include "input/event_stream.h"
#include "input/input_source.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A FIFO with its writing end open, so the reader sees data as it is written.
class Fifo {
  public:
    explicit Fifo(const QString& path) : path_(path) {
        if (::mkfifo(path.toLocal8Bit().constData(), 0600) != 0) {
            qFatal("mkfifo failed");
        }
    }
    ~Fifo() { closeWriter(); }
    const QString& path() const { return path_; }
    // Opens the writing end; the reader must already have the FIFO open.
    void openWriter() { fd_ = ::open(path_.toLocal8Bit().constData(), O_WRONLY | O_CLOEXEC); }
    void write(const QByteArray& bytes) const {
        if (::write(fd_, bytes.constData(), bytes.size()) != bytes.size()) {
            qFatal("write to FIFO failed");
        }
    }
    void closeWriter() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    QString path_;
    int fd_ = -1;
};

struct Reader {
    std::unique_ptr<InputSource> source;
    QStringList records;
};

void open(Reader& reader, const QString& path) {
    QString error;
    reader.source = openInputSource(path, ReaderOptions(), error);
    QVERIFY2(reader.source, qPrintable(error));
    QObject::connect(reader.source.get(), &InputSource::recordRead,
                     [&reader](const QString& record) { reader.records << record; });
}

// Splits a capture into its events.
QList<QByteArray> events(const EventStream& stream) {
    QList<QByteArray> list;
    for (qsizetype at = 0; at < stream.data().size(); at += 24) {
        list << stream.data().mid(at, 24);
    }
    return list;
}

}  // namespace

class TestInputSource : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void openErrors_data() {
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("error");

        QTest::newRow("character device that is no input device")
            << "/dev/null"
            << "us"
            << "input /dev/null: not an input device";
        QTest::newRow("terminal, even without a controlling one")
            << "/dev/tty"
            << "us"
            << "input /dev/tty: not an input device";
        QTest::newRow("folder") << "/"
                                << "us"
                                << "input /: a folder, not an input device";
        QTest::newRow("missing path") << "/dev/input/by-id/no-such-reader-event-kbd"
                                      << "us"
                                      << "input /dev/input/by-id/no-such-reader-event-kbd: no "
                                         "such device or file";
        QTest::newRow("unknown layout") << "CAPTURE"
                                        << "xx:nosuch"
                                        << "unknown keyboard layout \"xx:nosuch\"";
    }

    void openErrors() {
        QFETCH(QString, device);
        QFETCH(QString, layout);
        QFETCH(QString, error);
        QTemporaryDir dir;
        if (device == u"CAPTURE") {
            device = dir.filePath(QStringLiteral("scan.events"));
            QFile file(device);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        ReaderOptions options;
        QVERIFY(options.setLayout(layout));
        QString message;
        QVERIFY(!openInputSource(device, options, message));
        QVERIFY2(message.contains(error), qPrintable(message));
    }

    void fifoEventsSplitAcrossReads() {
        QTemporaryDir dir;
        Fifo fifo(dir.filePath(QStringLiteral("reader")));
        Reader reader;
        open(reader, fifo.path());
        QSignalSpy finished(reader.source.get(), &InputSource::finished);
        fifo.openWriter();
        // Each event in two writes, cut at a different place each time.
        const QByteArray capture = EventStream().us("Ab1").enter().us("c").enter().data();
        for (qsizetype at = 0, cut = 1; at < capture.size(); cut = cut % 23 + 1) {
            fifo.write(capture.mid(at, cut));
            QCoreApplication::processEvents();
            at += cut;
        }
        QTRY_COMPARE(reader.records, (QStringList{"Ab1", "c"}));
        fifo.closeWriter();
        QVERIFY(finished.wait());
    }

    void twoReadersAtTheSameMoment() {
        QTemporaryDir dir;
        Fifo first(dir.filePath(QStringLiteral("first")));
        Fifo second(dir.filePath(QStringLiteral("second")));
        Reader a;
        Reader b;
        open(a, first.path());
        open(b, second.path());
        first.openWriter();
        second.openWriter();
        // The first reader holds Shift while the second types: each keeps
        // its own modifiers and its own record.
        const QList<QByteArray> eventsA = events(EventStream()
                                                     .press(KEY_LEFTSHIFT)
                                                     .tap(KEY_A)
                                                     .tap(KEY_B)
                                                     .tap(KEY_C)
                                                     .release(KEY_LEFTSHIFT)
                                                     .us("123")
                                                     .enter());
        const QList<QByteArray> eventsB = events(EventStream().us("xyz.4567890").enter());
        for (qsizetype i = 0; i < qMax(eventsA.size(), eventsB.size()); ++i) {
            if (i < eventsA.size()) {
                first.write(eventsA.at(i));
            }
            if (i < eventsB.size()) {
                second.write(eventsB.at(i));
            }
            QCoreApplication::processEvents();
        }
        QTRY_COMPARE(a.records, (QStringList{"ABC123"}));
        QTRY_COMPARE(b.records, (QStringList{"xyz.4567890"}));
    }
};

QTEST_GUILESS_MAIN(TestInputSource)
#include "tst_input_source.moc"
