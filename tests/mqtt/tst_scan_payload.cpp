// The JSON message of one scan, the message of a finished scan, and the Home
// Assistant discovery messages.
#include "mqtt/discovery.h"
#include "scan/scan_payload.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class TestScanPayload : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void json_data();
    void json();
    void fromFinishedScan_data();
    void fromFinishedScan();
    void discovery_data();
    void discovery();
    void discoveryRemovals();
};

namespace {

const QDateTime kTime(QDate(2026, 12, 12), QTime(17, 8, 45, 123), Qt::UTC);

ScanPayload scan(const QString& barcode, const QString& symbol, const QString& product = {},
                 const QString& command = {}, const QString& serial = {},
                 const QString& source = {}, const QString& reader = {}, const QString& id = {}) {
    return ScanPayload{barcode, symbol, product, command, serial, source, reader, kTime, id};
}

}  // namespace

void TestScanPayload::json_data() {
    QTest::addColumn<ScanPayload>("scan");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("barcode and symbol only")
        << scan("4006381333931", "E13")
        << QByteArray(R"({"barcode":"4006381333931","symbol":"E13",)"
                      R"("time":"2026-12-12T17:08:45.123Z"})");
    QTest::newRow("every field")
        << scan("4006381333931", "E13", "Pencil", "lights-on", "000000004711081502",
                "orven-skando.kitchen", "/dev/input/event3")
        << QByteArray(R"({"barcode":"4006381333931","command":"lights-on","product":"Pencil",)"
                      R"("reader":"/dev/input/event3","serial":"000000004711081502",)"
                      R"("source":"orven-skando.kitchen","symbol":"E13",)"
                      R"("time":"2026-12-12T17:08:45.123Z"})");
    QTest::newRow("id") << scan("5", "E08", "", "", "", "", "",
                                "0f8fad5b-d9cb-469f-a165-70867728950e")
                        << QByteArray(
                               R"({"barcode":"5","id":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
                               R"("symbol":"E08","time":"2026-12-12T17:08:45.123Z"})");
    QTest::newRow("empty values left out")
        << scan("12345", "", "", "", "", "orven-skando.kitchen", "")
        << QByteArray(R"({"barcode":"12345","source":"orven-skando.kitchen",)"
                      R"("time":"2026-12-12T17:08:45.123Z"})");
    QTest::newRow("quotes and control characters in the product")
        << scan("1", "E08", QStringLiteral("Say \"hi\"\r\n\tto\x01 me\\"))
        << QByteArray(R"({"barcode":"1","product":"Say \"hi\"\r\n\tto\u0001 me\\",)"
                      R"("symbol":"E08","time":"2026-12-12T17:08:45.123Z"})");
    QTest::newRow("non-ASCII product")
        << scan("2", "UPA", QStringLiteral(u"K\u00e4se \u2013 cr\u00e8me \u20ac \U0001F9C0"))
        << QByteArray(
               "{\"barcode\":\"2\",\"product\":\"K\xc3\xa4se \xe2\x80\x93 cr\xc3\xa8me "
               "\xe2\x82\xac \xf0\x9f\xa7\x80\",\"symbol\":\"UPA\","
               "\"time\":\"2026-12-12T17:08:45.123Z\"}");
    QTest::newRow("local time goes out as UTC")
        << ScanPayload{"3", "E13", {}, {}, {}, {}, {}, kTime.toOffsetFromUtc(2 * 3600), {}}
        << QByteArray(R"({"barcode":"3","symbol":"E13","time":"2026-12-12T17:08:45.123Z"})");
}

void TestScanPayload::json() {
    QFETCH(ScanPayload, scan);
    QFETCH(QByteArray, expected);
    const QByteArray json = scanPayloadJson(scan);
    QCOMPARE(json, expected);
    QVERIFY(!json.contains('\n'));
    QJsonParseError error{};
    QJsonDocument::fromJson(json, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
}

void TestScanPayload::fromFinishedScan_data() {
    QTest::addColumn<FinishedScan>("finished");
    QTest::addColumn<QByteArray>("expected");

    const auto finished = [](const QString& product, bool includeSerial, const QString& reader) {
        FinishedScan scan;
        scan.barcode = QStringLiteral("4006381333931");
        scan.product = product;
        scan.symbology = QStringLiteral("E13");
        scan.serial = QStringLiteral("000000004711081502");
        scan.includeSerial = includeSerial;
        scan.reader = reader;
        scan.takenAt = kTime;
        scan.body = QStringLiteral("not read");
        scan.sent = true;
        return scan;
    };
    QTest::newRow("typed: no reader, serial not sent")
        << finished("Pencil", false, "")
        << QByteArray(R"({"barcode":"4006381333931","product":"Pencil",)"
                      R"("source":"orven-skando.kitchen","symbol":"E13",)"
                      R"("time":"2026-12-12T17:08:45.123Z"})");
    QTest::newRow("captured: reader, serial sent")
        << finished("", true, "/dev/input/by-id/usb-Reader-event-kbd")
        << QByteArray(R"({"barcode":"4006381333931",)"
                      R"("reader":"/dev/input/by-id/usb-Reader-event-kbd",)"
                      R"("serial":"000000004711081502","source":"orven-skando.kitchen",)"
                      R"("symbol":"E13","time":"2026-12-12T17:08:45.123Z"})");
}

// The message carries the scan's own values and time, never the body's text.
void TestScanPayload::fromFinishedScan() {
    QFETCH(FinishedScan, finished);
    QFETCH(QByteArray, expected);
    ScanPayload payload = scanPayloadFor(finished, "orven-skando.kitchen");
    // Each scan gets an id of its own.
    QVERIFY(!payload.id.isEmpty());
    QVERIFY(payload.id != scanPayloadFor(finished, "orven-skando.kitchen").id);
    payload.id.clear();
    QCOMPARE(scanPayloadJson(payload), expected);
}

void TestScanPayload::discovery_data() {
    QTest::addColumn<bool>("tags");
    QTest::newRow("tags off") << false;
    QTest::newRow("tags on") << true;
}

void TestScanPayload::discovery() {
    QFETCH(bool, tags);
    const auto messages = discoveryMessages({"homeassistant", "wedgecast", "orven-skando.kitchen",
                                             "1.2.3", "5eed1d", tags, "https://example.org/help"});
    QCOMPARE(messages.size(), 4);
    // Named by the device id, so a rename updates these in place.
    QCOMPARE(messages.at(0).topic, "homeassistant/event/wedgecast_5eed1d/scan/config");
    QCOMPARE(messages.at(1).topic, "homeassistant/sensor/wedgecast_5eed1d/barcode/config");
    QCOMPARE(messages.at(2).topic, "homeassistant/sensor/wedgecast_5eed1d/product/config");
    QCOMPARE(messages.at(3).topic, "homeassistant/tag/wedgecast_5eed1d/tag/config");

    const QJsonObject event = QJsonDocument::fromJson(messages.at(0).payload).object();
    QCOMPARE(event.value("state_topic").toString(), "wedgecast/kitchen/scan");
    QCOMPARE(event.value("event_types").toVariant().toStringList(), QStringList{"scanned"});
    QCOMPARE(event.value("value_template").toString(),
             "{{ dict(value_json, event_type='scanned') | tojson }}");
    QCOMPARE(event.value("qos").toInt(), 1);
    const QJsonObject device = event.value("device").toObject();
    QCOMPARE(device.value("identifiers").toVariant().toStringList(),
             QStringList{"wedgecast_5eed1d"});
    QCOMPARE(device.value("name").toString(), "wedgecast kitchen");
    const QJsonObject origin = event.value("origin").toObject();
    QCOMPARE(origin.value("name").toString(), "wedgecast");
    QCOMPARE(origin.value("sw_version").toString(), "1.2.3");
    QCOMPARE(origin.value("support_url").toString(), "https://example.org/help");

    QStringList uniqueIds{event.value("unique_id").toString()};
    for (qsizetype i = 1; i <= 2; ++i) {
        const QJsonObject sensor = QJsonDocument::fromJson(messages.at(i).payload).object();
        QCOMPARE(sensor.value("state_topic").toString(), "wedgecast/kitchen/scan");
        QCOMPARE(sensor.value("json_attributes_topic").toString(), "wedgecast/kitchen/scan");
        QCOMPARE(sensor.value("availability_topic").toString(), "wedgecast/kitchen/status");
        QCOMPARE(sensor.value("force_update").toBool(), true);
        QCOMPARE(sensor.value("qos").toInt(), 1);
        QCOMPARE(sensor.value("device").toObject(), device);
        QCOMPARE(sensor.value("origin").toObject(), origin);
        uniqueIds << sensor.value("unique_id").toString();
    }
    QCOMPARE(uniqueIds, (QStringList{"wedgecast_5eed1d_scan", "wedgecast_5eed1d_barcode",
                                     "wedgecast_5eed1d_product"}));
    // The state is cut at Home Assistant's limit; the attributes keep it whole.
    QCOMPARE(QJsonDocument::fromJson(messages.at(2).payload)["value_template"].toString(),
             "{{ (value_json.product | default(''))[:255] }}");

    if (!tags) {
        QVERIFY(messages.at(3).payload.isEmpty());  // removes one announced before
        return;
    }
    const QJsonObject tag = QJsonDocument::fromJson(messages.at(3).payload).object();
    QCOMPARE(tag.value("topic").toString(), "wedgecast/kitchen/scan");
    QCOMPARE(tag.value("value_template").toString(), "{{ value_json.barcode }}");
    QCOMPARE(tag.value("device").toObject(), device);
}

void TestScanPayload::discoveryRemovals() {
    const auto made = discoveryMessages({"ha", "wc", "orven-skando.hall", "1", "ab12", true, {}});
    const auto removed = ::discoveryRemovals("ha", "ab12");
    QCOMPARE(removed.size(), made.size());
    for (qsizetype i = 0; i < made.size(); ++i) {
        QCOMPARE(removed.at(i).topic, made.at(i).topic);
        QVERIFY(removed.at(i).payload.isEmpty());
    }
    // No support address: no support_url.
    QVERIFY(
        !QJsonDocument::fromJson(made.at(0).payload)["origin"].toObject().contains("support_url"));
}

QTEST_GUILESS_MAIN(TestScanPayload)
#include "tst_scan_payload.moc"
