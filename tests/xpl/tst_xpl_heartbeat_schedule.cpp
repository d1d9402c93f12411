// The heartbeat timetable: fast until a hub echoes us, slower after two
// minutes without one, the configured interval with one.
#include "xpl/xpl_heartbeat_schedule.h"

#include <QTest>

class TestXplHeartbeatSchedule : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void timetable_data();
    void timetable();
    void intervalChangeWithHub();
};

void TestXplHeartbeatSchedule::timetable_data() {
    QTest::addColumn<qint64>("echoAt");  // -1: no hub
    QTest::addColumn<QList<qint64>>("sends");
    // 3 s apart up to 120 s, then 30 s apart.
    QList<qint64> noHub;
    for (qint64 t = 0; t <= 120'000; t += 3'000) {
        noHub.append(t);
    }
    noHub << 150'000 << 180'000;
    QTest::newRow("no hub") << qint64(-1) << noHub;
    // Echo after the second heartbeat: next one a full interval after the last sent.
    QTest::newRow("hub answers") << qint64(4'000) << QList<qint64>{0, 3'000, 303'000, 603'000};
}

void TestXplHeartbeatSchedule::timetable() {
    QFETCH(qint64, echoAt);
    QFETCH(QList<qint64>, sends);
    XplHeartbeatSchedule s;
    s.start(0, 5);
    QList<qint64> got;
    qint64 now = 0;
    bool echoed = false;
    while (got.size() < sends.size()) {
        now = s.nextDueMs();
        if (echoAt >= 0 && !echoed && echoAt < now) {
            echoed = true;
            s.echoSeen();
            continue;
        }
        got.append(now);
        s.sent(now);
    }
    QCOMPARE(got, sends);
    QCOMPARE(s.hubFound(), echoAt >= 0);
}

void TestXplHeartbeatSchedule::intervalChangeWithHub() {
    XplHeartbeatSchedule s;
    s.start(0, 5);
    s.sent(0);
    s.echoSeen();
    s.sent(10'000);
    s.setInterval(1);
    QCOMPARE(s.nextDueMs(), 70'000);
    s.setInterval(0);  // never faster than one minute
    QCOMPARE(s.intervalMs(), 60'000);
}

QTEST_GUILESS_MAIN(TestXplHeartbeatSchedule)
#include "tst_xpl_heartbeat_schedule.moc"
