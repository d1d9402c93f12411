#include "input/udev_reader_monitor.h"

#include "input/input_log.h"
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
        qCInfo(lcInput) << "no udev events: readers plugged in later are not seen";
        return;
    }
    notifier_ = new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &UdevReaderMonitor::receive);
}

UdevReaderMonitor::~UdevReaderMonitor() {
    udev_monitor_unref(monitor_);
    udev_unref(context_);
}

void UdevReaderMonitor::receive() {
    while (udev_device* device = udev_monitor_receive_device(monitor_)) {
        const char* action = udev_device_get_action(device);
        const char* node = udev_device_get_devnode(device);
        const QString path = node != nullptr ? QString::fromLocal8Bit(node) : QString();
        const bool added = action != nullptr && qstrcmp(action, "add") == 0;
        udev_device_unref(device);
        if (!added || !path.startsWith(u"/dev/input/event")) {
            continue;
        }
        Q_EMIT inputAdded(path);
        if (isBarcodeReaderNode(path)) {
            Q_EMIT readerAdded(path);
        }
    }
}
