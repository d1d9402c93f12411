// One program per configuration folder, with the real programs as processes
// (the window on the offscreen platform): a second start on the same folder
// ends at once and brings the first one's window up; other folders run side
// by side.
#include "support/stop_processes.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>
#include <memory>

namespace {

constexpr int kWaitMs = 20000;

// A port no hub holds: the programs send their heartbeats into the void.
quint16 freeUdpPort() {
    QUdpSocket socket;
    socket.bind(QHostAddress::LocalHost, 0);
    return socket.localPort();
}

// True once the program has written its source.cfg (it holds the folder from
// then on) and still runs.
bool runsOn(const QProcess* process, const QString& folder) {
    const QString sourceFile = folder + QStringLiteral("/source.cfg");
    return QTest::qWaitFor([&] { return QFileInfo::exists(sourceFile); }, kWaitMs) &&
           process->state() == QProcess::Running;
}

}  // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void secondStartEnds_data();
    void secondStartEnds();
    void otherFoldersRunSideBySide();

  private:
    QProcess* start(const QString& folder, bool headless);

    std::vector<std::unique_ptr<QProcess>> processes_;
    QTemporaryDir dirA_;
    QTemporaryDir dirB_;
    quint16 port_ = 0;
};

void TestSingleInstance::init() {
    port_ = freeUdpPort();
}

void TestSingleInstance::cleanup() {
    stopProcesses(processes_, kWaitMs);
    QFile::remove(dirA_.filePath(QStringLiteral("source.cfg")));
    QFile::remove(dirB_.filePath(QStringLiteral("source.cfg")));
}

QProcess* TestSingleInstance::start(const QString& folder, bool headless) {
    auto& process = processes_.emplace_back(std::make_unique<QProcess>());
    QStringList args{"--xpl-interface",      "127.0.0.1",    "--xpl-port",
                     QString::number(port_), "--config-dir", folder};
    if (headless) {
        args.prepend(QStringLiteral("--headless"));
    }
    process->start(QStringLiteral(WEDGECAST_BINARY), args);
    return process.get();
}

void TestSingleInstance::secondStartEnds_data() {
    QTest::addColumn<bool>("firstHeadless");
    QTest::addColumn<bool>("secondHeadless");
    QTest::addColumn<QByteArray>("says");
    QTest::newRow("window, then window") << false << false << QByteArray("its window is shown");
    QTest::newRow("window, then headless") << false << true << QByteArray("its window is shown");
    QTest::newRow("headless, then headless")
        << true << true << QByteArray("already running headless");
    QTest::newRow("headless, then window")
        << true << false << QByteArray("already running headless");
}

void TestSingleInstance::secondStartEnds() {
    QFETCH(bool, firstHeadless);
    QFETCH(bool, secondHeadless);
    QFETCH(QByteArray, says);
    QProcess* first = start(dirA_.path(), firstHeadless);
    QVERIFY(runsOn(first, dirA_.path()));
    QProcess* second = start(dirA_.path(), secondHeadless);
    QVERIFY2(second->waitForFinished(kWaitMs), "the second start keeps running");
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    const QByteArray said = second->readAllStandardError();
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.contains(says) && said.contains(dirA_.path().toUtf8()), said.constData());
    const QByteArray pid = QByteArray("pid ") + QByteArray::number(first->processId());
    QVERIFY2(said.contains(pid), said.constData());

    QCOMPARE(first->state(), QProcess::Running);
    first->terminate();
    QVERIFY(first->waitForFinished(kWaitMs));
    QCOMPARE(first->exitCode(), 0);

    // The folder is free again once the first has ended.
    QFile::remove(dirA_.filePath(QStringLiteral("source.cfg")));
    QVERIFY(runsOn(start(dirA_.path(), secondHeadless), dirA_.path()));
}

void TestSingleInstance::otherFoldersRunSideBySide() {
    const QString other = dirB_.filePath(QStringLiteral("other"));
    QProcess* a = start(dirA_.path(), false);
    QVERIFY(runsOn(a, dirA_.path()));
    QProcess* b = start(dirB_.path(), false);
    QVERIFY(runsOn(b, dirB_.path()));
    QProcess* headless = start(other, true);
    QVERIFY(runsOn(headless, other));
    QCOMPARE(a->state(), QProcess::Running);
    QCOMPARE(b->state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
