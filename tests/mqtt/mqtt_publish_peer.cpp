// A process that publishes scans through MqttPublisher, for tests that kill
// it: usage `mqtt_publish_peer URL QUEUE_FILE SOURCE`; each line on standard
// input is a barcode to publish. Prints "queued N" after each scan is queued
// and "connected" when the broker takes it; end of input stops it cleanly.
#include "mqtt/mqtt_publisher.h"

#include <unistd.h>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    MqttSettings settings;
    QString error;
    if (args.size() != 4 || !parseMqttUrl(args.at(1), settings, error)) {
        std::fprintf(stderr, "usage: mqtt_publish_peer URL QUEUE_FILE SOURCE %s\n",
                     qPrintable(error));
        return 2;
    }
    MqttPublisher publisher(settings, args.at(2));
    QObject::connect(&publisher, &MqttPublisher::connected, [] {
        std::printf("connected\n");
        std::fflush(stdout);
    });
    QObject::connect(&publisher, &MqttPublisher::stopped, &app, &QCoreApplication::quit);
    publisher.start(args.at(3));

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    int queued = 0;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            publisher.stop();
            return;
        }
        pending.append(buffer, n);
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            ScanPayload scan;
            scan.barcode = QString::fromUtf8(pending.first(end));
            scan.symbol = QStringLiteral("E13");
            pending.remove(0, end + 1);
            publisher.publishScan(scan);
            std::printf("queued %d\n", ++queued);
            std::fflush(stdout);
        }
    });
    return app.exec();
}
