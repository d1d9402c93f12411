#include "app/program_run.h"

#include "app/config_items.h"
#include "app/console.h"
#include "app/program_options.h"
#include "mqtt/mqtt_publisher.h"
#include "productdb/modxpl.h"

#include <QCoreApplication>
#include <QDir>

namespace {

StartupOptions startupOptions(const ProgramOptions& options) {
    StartupOptions startup;
    startup.arguments = options.arguments;
    startup.configDir = options.configDir;
    startup.initUrlEncoding = &modxPL::InitURLSafe;
    return startup;
}

}  // namespace

ProgramRun::ProgramRun(const ProgramOptions& options, AppShell& shell, ScanView& view,
                       ProductPrompts& prompts, QObject* parent)
    : QObject(parent),
      xpl_(options.xpl, options.configDir),
      products_(xpl_, prompts),
      program_(xpl_, shell, startupOptions(options)),
      scans_(view, xpl_) {
    scans_.setProductLookup(&products_);
    QStringList guarded;
    for (const char* name : ConfigItems::kRegistrationItems) {
        guarded.append(QString::fromLatin1(name));
    }
    xpl_.setRemoteConfig(options.remoteConfig, guarded);
    xpl_.markSecretItem(QString::fromLatin1(ConfigItems::kSecretItem));
    connect(&xpl_, &XplComponent::SourceChanged, &program_, &Program::xPLSys_SourceChanged);
    if (options.mqtt.enabled()) {
        mqtt_ = std::make_unique<MqttPublisher>(
            options.mqtt, QDir(options.configDir).filePath(MqttPublisher::kQueueFileName));
        connect(&scans_, &ScanHandler::scanFinished, this, &ProgramRun::publishToMqtt);
        connect(&xpl_, &XplComponent::SourceChanged, mqtt_.get(),
                [this](const QString& source) { mqtt_->setSource(source.toLower()); });
        connect(mqtt_.get(), &MqttPublisher::stopped, this, [] { QCoreApplication::quit(); });
    }
    // The component's other events (messages received, configuration done)
    // need no reaction: the program acts on no incoming xPL message.
}

ProgramRun::~ProgramRun() = default;

bool ProgramRun::start() {
    if (program_.Form_Load()) {
        if (mqtt_) {
            mqtt_->start(program_.SourceName.toLower());
        }
        return true;
    }
    program_.Form_Unload();
    writeStderr(u"wedgecast: " + program_.failure() + u'\n');
    return false;
}

void ProgramRun::end() {
    if (ended_) {
        return;
    }
    ended_ = true;
    program_.Form_Unload();
    scans_.finish();
    xpl_.shutdown();
    if (mqtt_) {
        mqtt_->stop();  // quits once "offline" is out
        return;
    }
    QCoreApplication::quit();
}

void ProgramRun::publishToMqtt(const FinishedScan& scan) {
    // Only what went out as a trigger goes out as a message too.
    if (scan.sent) {
        mqtt_->publishScan(scanPayloadFor(scan, program_.SourceName.toLower()));
    }
}
