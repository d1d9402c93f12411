// xPL filters: which messages a pattern lets through.
#include "xpl/xpl_filter.h"

#include <QTest>

class TestXplFilter : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void matches_data();
    void matches();
    void refusesBadPatterns_data();
    void refusesBadPatterns();
};

void TestXplFilter::matches_data() {
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("expected");
    // The message: xpl-trig from acme-lamp.hall, schema sensor.basic.
    QTest::newRow("all wildcards") << "*.*.*.*.*.*" << true;
    QTest::newRow("exact") << "xpl-trig.acme.lamp.hall.sensor.basic" << true;
    QTest::newRow("any case") << "XPL-TRIG.Acme.*.*.Sensor.*" << true;
    QTest::newRow("other type") << "xpl-stat.*.*.*.*.*" << false;
    QTest::newRow("other vendor") << "*.acme2.*.*.*.*" << false;
    QTest::newRow("other device") << "*.*.bulb.*.*.*" << false;
    QTest::newRow("other instance") << "*.*.*.kitchen.*.*" << false;
    QTest::newRow("other class") << "*.*.*.*.barcode.*" << false;
    QTest::newRow("other schema type") << "*.*.*.*.*.request" << false;
    QTest::newRow("no partial match") << "*.ac.*.*.*.*" << false;
}

void TestXplFilter::matches() {
    QFETCH(QString, pattern);
    XplMessage m;
    m.type = "xpl-trig";
    m.source = "acme-lamp.hall";
    m.target = "*";
    m.schema = "sensor.basic";
    const auto filter = XplFilter::parse(pattern);
    QVERIFY(filter);
    QTEST(filter->matches(m), "expected");
}

void TestXplFilter::refusesBadPatterns_data() {
    QTest::addColumn<QString>("pattern");
    QTest::newRow("five parts") << "*.*.*.*.*";
    QTest::newRow("seven parts") << "*.*.*.*.*.*.*";
    QTest::newRow("empty part") << "*..*.*.*.*";
    QTest::newRow("empty") << "";
}

void TestXplFilter::refusesBadPatterns() {
    QFETCH(QString, pattern);
    QVERIFY(!XplFilter::parse(pattern));
}

QTEST_GUILESS_MAIN(TestXplFilter)
#include "tst_xpl_filter.moc"
