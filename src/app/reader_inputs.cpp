#include "app/reader_inputs.h"

#include "app/console.h"
#include "input/input_source.h"
#include "input/reader_discovery.h"
#include "input/reader_monitor.h"
#include "input/udev_reader_monitor.h"

#include <QFileInfo>
#include <algorithm>

namespace {

// The readers "auto" stands for at start-up; says so when there is none.
QStringList readersFound() {
    int unreadable = 0;
    QStringList found = findBarcodeReaders(unreadable);
    if (found.isEmpty()) {
        writeStderr(QStringLiteral("wedgecast: input auto: no barcode reader found yet") +
                    (unreadable > 0 ? u"; " + QString::number(unreadable) +
                                          u" input devices could not be looked at (add your user "
                                          u"to group input)"
                                    : QString()) +
                    u'\n');
    }
    return found;
}

}  // namespace

ReaderInputs::ReaderInputs(const QStringList& devices, const ReaderOptions& options,
                           ReaderMonitor* monitor, QObject* parent)
    : QObject(parent), options_(options) {
    for (const QString& device : devices) {
        if (device != u"auto") {
            open(device);
            continue;
        }
        if (!watching_ && monitor != nullptr) {
            watching_ = true;
            connect(monitor, &ReaderMonitor::readerAdded, this, &ReaderInputs::open);
        }
        for (const QString& node : readersFound()) {
            open(node);
        }
    }
}

ReaderInputs::~ReaderInputs() = default;

void ReaderInputs::open(const QString& device) {
    const QString canonical = QFileInfo(device).canonicalFilePath();
    if (!canonical.isEmpty() && openPaths_.contains(canonical)) {
        return;
    }
    QString error;
    std::unique_ptr<InputSource> source = openInputSource(device, options_, error);
    if (!source) {
        writeStderr(u"wedgecast: " + error + u'\n');
        return;
    }
    InputSource* raw = source.get();
    connect(raw, &InputSource::recordRead, this,
            [this, raw](const QString& record) { Q_EMIT recordRead(record, raw->name()); });
    connect(raw, &InputSource::finished, this, [this, raw] { finished(raw); });
    raw->setProperty("canonicalPath", canonical);
    openPaths_.insert(canonical);
    sources_.push_back(std::move(source));
}

void ReaderInputs::finished(InputSource* source) {
    const auto it = std::find_if(sources_.begin(), sources_.end(),
                                 [source](const auto& owned) { return owned.get() == source; });
    if (it == sources_.end()) {
        return;
    }
    openPaths_.remove(source->property("canonicalPath").toString());
    // It is still emitting: it goes once control is back in the event loop.
    it->release()->deleteLater();
    sources_.erase(it);
    Q_EMIT sourceFinished();
}

std::unique_ptr<ReaderMonitor> readerMonitorFor(const QStringList& devices) {
    if (!devices.contains(QStringLiteral("auto"))) {
        return nullptr;
    }
    return std::make_unique<UdevReaderMonitor>();
}
