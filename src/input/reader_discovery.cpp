#include "input/reader_discovery.h"

#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCollator>
#include <QDir>
#include <QRegularExpression>
#include <algorithm>

namespace {

// Makers whose USB keyboard-class devices are barcode readers.
constexpr quint16 kReaderVendors[] = {
    0x05e0,  // Symbol Technologies (Zebra)
    0x0c2e,  // Metrologic / Hand Held Products (Honeywell)
    0x05f9,  // PSC Scanning (Datalogic)
};

bool markedByRule(udev* context, dev_t node) {
    if (context == nullptr) {
        return false;
    }
    udev_device* device = udev_device_new_from_devnum(context, 'c', node);
    if (device == nullptr) {
        return false;
    }
    const char* value = udev_device_get_property_value(device, "WEDGECAST_READER");
    const bool marked = value != nullptr && qstrcmp(value, "1") == 0;
    udev_device_unref(device);
    return marked;
}

}  // namespace

bool looksLikeBarcodeReader(const InputDeviceIdentity& device) {
    if (device.markedByRule) {
        return true;
    }
    if (!device.keyboard) {
        return false;
    }
    static const QRegularExpression words(QStringLiteral("bar ?code|scanner|reader"),
                                          QRegularExpression::CaseInsensitiveOption);
    return device.name.contains(words) ||
           std::find(std::begin(kReaderVendors), std::end(kReaderVendors), device.usbVendor) !=
               std::end(kReaderVendors);
}

bool isBarcodeReaderNode(const QString& path, bool* readable) {
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    libevdev* device = nullptr;
    if (fd < 0 || libevdev_new_from_fd(fd, &device) < 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        if (readable != nullptr) {
            *readable = false;
        }
        return false;
    }
    if (readable != nullptr) {
        *readable = true;
    }
    struct stat info {};
    InputDeviceIdentity identity;
    identity.name = QString::fromUtf8(libevdev_get_name(device));
    identity.usbVendor = libevdev_get_id_bustype(device) == BUS_USB
                             ? static_cast<quint16>(libevdev_get_id_vendor(device))
                             : 0;
    identity.keyboard = libevdev_has_event_code(device, EV_KEY, KEY_ENTER) &&
                        libevdev_has_event_code(device, EV_KEY, KEY_1) &&
                        libevdev_has_event_code(device, EV_KEY, KEY_0);
    if (::fstat(fd, &info) == 0) {
        udev* context = udev_new();
        identity.markedByRule = markedByRule(context, info.st_rdev);
        udev_unref(context);
    }
    libevdev_free(device);
    ::close(fd);
    return looksLikeBarcodeReader(identity);
}

QStringList findBarcodeReaders(int& unreadable) {
    unreadable = 0;
    QStringList nodes =
        QDir(QStringLiteral("/dev/input")).entryList({QStringLiteral("event*")}, QDir::System);
    QCollator numeric;
    numeric.setNumericMode(true);
    std::sort(nodes.begin(), nodes.end(), numeric);

    QStringList readers;
    for (const QString& node : std::as_const(nodes)) {
        const QString path = u"/dev/input/" + node;
        bool readable = false;
        if (isBarcodeReaderNode(path, &readable)) {
            readers << path;
        }
        if (!readable) {
            ++unreadable;
        }
    }
    return readers;
}
