#include "input/evdev_source.h"

#include "input/input_log.h"

#include <libevdev/libevdev.h>
#include <unistd.h>
#include <QFileInfo>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <ctime>

std::unique_ptr<EvdevSource> EvdevSource::open(int fd, const QString& name,
                                               std::unique_ptr<KeyTranslator> translator,
                                               const ReaderOptions& options, QString& error,
                                               QObject* parent) {
    libevdev* device = nullptr;
    const int rc = libevdev_new_from_fd(fd, &device);
    if (rc < 0) {
        ::close(fd);
        error = (rc == -ENOTTY || rc == -EINVAL)
                    ? QString::fromLatin1(kNotAnInputDevice)
                    : QString(QStringLiteral("cannot read it as an input device: ") +
                              QString::fromLocal8Bit(std::strerror(-rc)));
        return nullptr;
    }
    if (!libevdev_has_event_type(device, EV_KEY)) {
        libevdev_free(device);
        ::close(fd);
        error = QStringLiteral("has no keys, so it is no keyboard-wedge reader");
        return nullptr;
    }
    // Event times drive debounce: they must not jump with the wall clock.
    libevdev_set_clock_id(device, CLOCK_MONOTONIC);
    const int grab = libevdev_grab(device, LIBEVDEV_GRAB);
    if (grab < 0) {
        libevdev_free(device);
        ::close(fd);
        error = grab == -EBUSY
                    ? QStringLiteral(
                          "another program has grabbed this reader (the wedgecast service, "
                          "say: systemctl stop wedgecast); stop that program (or its reader "
                          "setting) to read it here")
                    : QString(QStringLiteral("cannot grab it: ") +
                              QString::fromLocal8Bit(std::strerror(-grab)));
        return nullptr;
    }
    // A stable link (by-id, the udev rule's /dev/wedgecast/...) is logged with
    // the node it leads to, so the log tells the kernel's and udev's names apart.
    const QString node = QFileInfo(name).canonicalFilePath();
    qCInfo(lcInput).noquote().nospace()
        << name << (node.isEmpty() || node == name ? QString() : u" (" + node + u')')
        << ": reading \"" << libevdev_get_name(device) << "\", grabbed";
    return std::unique_ptr<EvdevSource>(
        new EvdevSource(fd, device, name, std::move(translator), options, parent));
}

EvdevSource::EvdevSource(int fd, libevdev* device, const QString& name,
                         std::unique_ptr<KeyTranslator> translator, const ReaderOptions& options,
                         QObject* parent)
    : InputSource(name, std::move(translator), options, parent),
      fd_(fd),
      device_(device),
      notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, &EvdevSource::readAvailable);
}

EvdevSource::~EvdevSource() {
    libevdev_grab(device_, LIBEVDEV_UNGRAB);
    libevdev_free(device_);
    ::close(fd_);
}

void EvdevSource::readAvailable() {
    // The events are read here, not through libevdev: on SYN_DROPPED it would
    // drain and discard every event queued behind the drop, whole scans with
    // them. The session drops only the scan the lost events belonged to.
    int error = 0;
    switch (readEvents(fd_, error)) {
        case ReadStatus::Drained:
            return;
        case ReadStatus::EndOfStream:
            end(QStringLiteral("the device ended"));
            return;
        case ReadStatus::Failed:
            end(error == ENODEV ? QStringLiteral("the reader was unplugged")
                                : QString::fromLocal8Bit(std::strerror(error)));
            return;
    }
}

void EvdevSource::end(const QString& why) {
    notifier_->setEnabled(false);
    qCWarning(lcInput).noquote().nospace() << name() << ": reading stopped: " << why;
    session_.finish();
    Q_EMIT finished();
}
