#include "app/reader_inputs.h"

#include "app/console.h"
#include "input/input_source.h"
#include "input/reader_discovery.h"
#include "input/reader_monitor.h"
#include "input/udev_reader_monitor.h"

#include <sys/stat.h>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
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

// A capture is read once; a device node (or where one should be) is waited for.
bool isCapture(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 &&
           (S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode));
}

// A name that stays with its reader whatever event node it gets: a by-id,
// by-path or udev-made link. A bare /dev/input/eventN may be another device
// once its reader is gone, so it is never waited for.
bool isStableDeviceName(const QString& path) {
    return !isCapture(path) && !QFileInfo(path).fileName().startsWith(u"event");
}

bool isUnder(const QString& path, const QString& folder) {
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return absolute.startsWith(QDir::cleanPath(folder) + u'/');
}

// Delays between tries of a node just plugged in: 100 ms doubling, the last
// try 3.1 s after the first.
constexpr int kPluggedTries = 6;
constexpr int kFirstRetryMs = 100;

}  // namespace

ReaderInputs::ReaderInputs(const QStringList& devices, const ReaderOptions& options,
                           ReaderMonitor* monitor, QObject* parent)
    : QObject(parent), options_(options), monitor_(monitor) {
    if (monitor_ != nullptr) {
        connect(monitor_, &ReaderMonitor::inputAdded, this, &ReaderInputs::inputAdded);
    }
    for (const QString& device : devices) {
        if (device != u"auto") {
            named_.insert(device);
            if (!QFileInfo::exists(device) && waitsFor(device)) {
                waitFor(device, QStringLiteral("not plugged in"));
            } else {
                open(device);
            }
            continue;
        }
        watching_ = watching_ || monitor_ != nullptr;
        for (const QString& node : readersFound()) {
            open(node);
        }
    }
    if (watching() && monitor_ != nullptr) {
        const QString why = monitor_->unavailableReason();
        if (!why.isEmpty()) {
            writeStderr(u"wedgecast: hot-plug is unavailable: " + why +
                        u"; readers plugged in later are not seen\n");
        }
    }
    allFailed_ = !devices.isEmpty() && sources_.empty() && !watching();
    started_ = true;
}

ReaderInputs::~ReaderInputs() = default;

bool ReaderInputs::waitsFor(const QString& device) const {
    return monitor_ != nullptr && named_.contains(device) && isStableDeviceName(device) &&
           isUnder(device, monitor_->deviceFolder());
}

void ReaderInputs::waitFor(const QString& device, const QString& why) {
    waiting_.insert(device);
    writeStderr(u"wedgecast: input " + device + u": " + why + u"; waiting for it\n");
}

bool ReaderInputs::open(const QString& device, bool quietly) {
    const QString canonical = QFileInfo(device).canonicalFilePath();
    if (!canonical.isEmpty() && openPaths_.contains(canonical)) {
        return true;
    }
    QString error;
    std::unique_ptr<InputSource> source = openInputSource(device, options_, error);
    if (!source) {
        if (!quietly) {
            writeStderr(u"wedgecast: " + error + u'\n');
        }
        return false;
    }
    InputSource* raw = source.get();
    connect(raw, &InputSource::recordRead, this,
            [this, raw](const QString& record) { Q_EMIT recordRead(record, raw->name()); });
    connect(raw, &InputSource::finished, this, [this, raw] { finished(raw); });
    raw->setProperty("canonicalPath", canonical);
    raw->setProperty("givenPath", device);
    openPaths_.insert(canonical);
    waiting_.remove(device);
    sources_.push_back(std::move(source));
    if (started_) {
        Q_EMIT readerAdded(device);
    }
    return true;
}

void ReaderInputs::openPlugged(const QString& device, int attempt) {
    const bool last = attempt + 1 >= kPluggedTries;
    if (open(device, !last) || last) {
        return;
    }
    QTimer::singleShot(kFirstRetryMs << attempt, this,
                       [this, device, attempt] { openPlugged(device, attempt + 1); });
}

void ReaderInputs::takeIfReader(const QString& node, int attempt) {
    const bool last = attempt + 1 >= kPluggedTries;
    switch (monitor_->probe(node)) {
        case ReaderMonitor::Probe::NotReader:
            return;
        case ReaderMonitor::Probe::Reader:
            if (open(node, !last)) {
                return;
            }
            break;
        case ReaderMonitor::Probe::Unreadable:
            if (last) {
                writeStderr(u"wedgecast: input auto: " + node +
                            u" was plugged in but cannot be looked at (add your user to group "
                            u"input)\n");
            }
            break;
    }
    if (last) {
        return;
    }
    QTimer::singleShot(kFirstRetryMs << attempt, this,
                       [this, node, attempt] { takeIfReader(node, attempt + 1); });
}

void ReaderInputs::inputAdded(const QString& node) {
    const QString canonical = QFileInfo(node).canonicalFilePath();
    if (canonical.isEmpty()) {
        return;  // gone again already
    }
    for (const QString& named : QSet<QString>(waiting_)) {
        if (QFileInfo(named).canonicalFilePath() == canonical) {
            openPlugged(named);
        }
    }
    if (watching_) {
        takeIfReader(node);
    }
}

void ReaderInputs::finished(InputSource* source) {
    const auto it = std::find_if(sources_.begin(), sources_.end(),
                                 [source](const auto& owned) { return owned.get() == source; });
    if (it == sources_.end()) {
        return;
    }
    openPaths_.remove(source->property("canonicalPath").toString());
    const QString given = source->property("givenPath").toString();
    const QString name = source->name();
    // It is still emitting: it goes once control is back in the event loop.
    it->release()->deleteLater();
    sources_.erase(it);
    if (waitsFor(given)) {
        waitFor(given, QStringLiteral("unplugged"));  // taken back when it returns
    }
    Q_EMIT sourceFinished(name);
}

std::unique_ptr<ReaderMonitor> readerMonitorFor(const QStringList& devices) {
    const bool devicesNamed = std::any_of(devices.begin(), devices.end(), [](const QString& d) {
        return d == u"auto" || !isCapture(d);
    });
    if (!devicesNamed) {
        return nullptr;
    }
    return std::make_unique<UdevReaderMonitor>();
}
