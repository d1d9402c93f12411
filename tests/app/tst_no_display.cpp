// Without a reachable display the real program says so in one line, points
// to --headless and exits with status 1; Qt is never left to abort.
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// An X display number that no server here listens on.
QString deadDisplay() {
    for (int n = 4000; n < 5000; ++n) {
        if (!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
            !QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) {
            return QStringLiteral(":%1").arg(n);
        }
    }
    return {};
}

}  // namespace

class TestNoDisplay : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void saysSoAndEnds_data();
    void saysSoAndEnds();
};

void TestNoDisplay::saysSoAndEnds_data() {
    QTest::addColumn<QString>("display");
    QTest::addColumn<QByteArray>("reason");
    QTest::newRow("DISPLAY not set") << QString() << QByteArray("DISPLAY is not set");
    QTest::newRow("no X server at DISPLAY") << deadDisplay() << QByteArray("could not connect");
}

void TestNoDisplay::saysSoAndEnds() {
    QFETCH(QString, display);
    QFETCH(QByteArray, reason);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("DISPLAY"));
    if (!display.isEmpty()) {
        env.insert(QStringLiteral("DISPLAY"), display);
    }
    QTemporaryDir folder;
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(WEDGECAST_BINARY),
            {"--xpl-interface", "127.0.0.1", "--config-dir", folder.path()});
    QVERIFY2(p.waitForFinished(20000), qPrintable(p.errorString()));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QByteArray said = p.readAllStandardError();
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.startsWith("wedgecast: no display to show the window on (") &&
                 said.contains(reason) && said.contains("wedgecast --headless"),
             said.constData());
}

QTEST_GUILESS_MAIN(TestNoDisplay)
#include "tst_no_display.moc"
