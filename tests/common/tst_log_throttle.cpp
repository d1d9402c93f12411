// Which occurrences of a repeated event get a log line.
#include "common/log_throttle.h"

#include <QTest>

class TstLogThrottle : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void doublesThenOncePerPeriod() {
        LogThrottle throttle;
        QList<quint64> logged;
        qint64 now = 0;
        // 10,000 occurrences over 200 s, one every 20 ms.
        for (int i = 0; i < 10'000; ++i, now += 20) {
            if (throttle.tickAt(now)) {
                logged.append(throttle.count());
            }
        }
        QCOMPARE(throttle.count(), 10'000u);
        const QList<quint64> doubling = {1, 2, 4, 8, 16, 32, 64};
        QCOMPARE(logged.mid(0, doubling.size()), doubling);
        // After the 64th (at 1.26 s), one line a minute: at 61.26 s, 121.26 s, 181.26 s.
        QCOMPARE(logged.mid(doubling.size()), (QList<quint64>{3064, 6064, 9064}));
    }

    void quietEventAfterLongSilenceIsLogged() {
        LogThrottle throttle;
        for (int i = 0; i < 100; ++i) {
            throttle.tickAt(0);
        }
        QVERIFY(!throttle.tickAt(59'999));
        QVERIFY(throttle.tickAt(60'000));
        QVERIFY(!throttle.tickAt(60'001));
    }
};

QTEST_GUILESS_MAIN(TstLogThrottle)
#include "tst_log_throttle.moc"
