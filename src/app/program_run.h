// One run of the program, whatever its face: the xPL link, the product
// database client, start-up and the scan handler, and a clean end.
#pragma once

#include "app/program.h"
#include "productdb/product_database_client.h"
#include "scan/scan_handler.h"
#include "xpl/udp_xpl_component.h"

#include <QList>
#include <QObject>
#include <QUrl>
#include <memory>
#include <vector>

class AppShell;
class MqttPublisher;
class WebhookOutput;
class ProductPrompts;
class ScanView;
struct ProgramOptions;

class ProgramRun : public QObject {
    Q_OBJECT

  public:
    ProgramRun(const ProgramOptions& options, AppShell& shell, ScanView& view,
               ProductPrompts& prompts, QObject* parent = nullptr);
    ~ProgramRun() override;

    // Runs start-up. On failure says why on standard error and returns false:
    // the program is to end.
    bool start();

    // Ends the run, once: the tray icon goes, pending scans go out without
    // waiting for their products, the link says goodbye, the MQTT output says
    // offline (a few seconds at most), the event loop quits.
    void end();

    Program& program() { return program_; }
    UdpXplComponent& xpl() { return xpl_; }
    ScanHandler& scans() { return scans_; }

  private:
    void publishScan(const FinishedScan& scan);

    UdpXplComponent xpl_;
    ProductDatabaseClient products_;
    Program program_;
    ScanHandler scans_;
    std::unique_ptr<MqttPublisher> mqtt_;                   // only with --mqtt
    std::vector<std::unique_ptr<WebhookOutput>> webhooks_;  // one per --webhook
    QString configDir_;
    QList<QUrl> webhookUrls_;
    bool ended_ = false;
};
