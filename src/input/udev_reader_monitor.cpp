#include "input/udev_reader_monitor.h"

#include "input/reader_discovery.h"

#include <libudev.h>
#include <QSocketNotifier>

UdevReaderMonitor::UdevReaderMonitor(QObject* parent) : ReaderMonitor(parent) {
    context_ = udev_new();
    // Events from the udev daemon, after its rules (permissions, our mark) ran.
    monitor_ = context_ != nullptr ? udev_monitor_new_from_netlink(context_, "udev") : nullptr;
    if (monitor_ == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
        return;
    }
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UdevReaderMonitor::receive);
}

UdevReaderMonitor::~UdevReaderMonitor() {
    udev_monitor_unref(monitor_);
    udev_unref(context_);
}

ReaderMonitor::Probe UdevReaderMonitor::probe(const QString& node) const {
    bool readable = false;
    const bool reader = isBarcodeReaderNode(node, &readable);
    if (!readable) {
        return Probe::Unreadable;
    }
    return reader ? Probe::Reader : Probe::NotReader;
}

QString UdevReaderMonitor::unavailableReason() const {
    if (monitor_ == nullptr) {
        return QStringLiteral("udev's event socket cannot be opened");
    }
    // The daemon's control socket: without the daemon no event ever comes (a
    // container, say). One started later is heard, so the watch stays.
    udev_queue* queue = udev_queue_new(context_);
    const bool active = queue != nullptr && udev_queue_get_udev_is_active(queue) != 0;
    udev_queue_unref(queue);
    return active ? QString()
                  : QStringLiteral("no udev daemon is running (/run/udev/control is missing)");
}

void UdevReaderMonitor::receive() {
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        const QString path = node != nullptr ? QString::fromLocal8Bit(node) : QString();
        const bool added = action != nullptr && qstrcmp(action, "add") == 0;
        udev_device_unref(device);
        if (added && path.startsWith(u"/dev/input/event")) {
            Q_EMIT inputAdded(path);
        }
    }
}
