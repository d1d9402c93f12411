#include "input/input_source.h"

#include "input/evdev_source.h"
#include "input/replay_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace {

QString openFailure(int error) {
    switch (error) {
        case ENOENT:
            return QStringLiteral("no such device or file");
        case EACCES:
        case EPERM:
            return QStringLiteral(
                "permission denied; input devices belong to group input: add the user to it "
                "(sudo adduser $USER input, then log in again). A reader outside group input "
                "needs a udev rule: add its USB IDs to /etc/udev/rules.d/70-wedgecast.rules "
                "(a copy of the wedgecast package's rule)");
        case ENODEV:
        case ENXIO:
            return QStringLiteral("the device is gone");
        default:
            return QString::fromLocal8Bit(std::strerror(error));
    }
}

constexpr int kReadChunk = RawInputEvent::kSize * 2730;  // 64 KiB, whole events

// The kernel's major number of input devices (evdev nodes among them).
constexpr unsigned int kInputMajor = 13;

}  // namespace

InputSource::InputSource(const QString& name, std::unique_ptr<KeyTranslator> translator,
                         const ReaderOptions& options, QObject* parent)
    : QObject(parent),
      session_(name, std::move(translator), options,
               [this](const QString& record) { Q_EMIT recordRead(record); }) {}

InputSource::~InputSource() {
    session_.finish();
}

InputSource::ReadStatus InputSource::readEvents(int fd, int& error) {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            error = errno;
            return error == EAGAIN || error == EWOULDBLOCK ? ReadStatus::Drained
                                                           : ReadStatus::Failed;
        }
        if (n == 0) {
            return ReadStatus::EndOfStream;
        }
        pending_.append(chunk, n);
        const qsizetype whole = pending_.size() - pending_.size() % RawInputEvent::kSize;
        for (qsizetype at = 0; at < whole; at += RawInputEvent::kSize) {
            session_.handle(RawInputEvent::decode(pending_.constData() + at));
        }
        pending_.remove(0, whole);
    }
}

std::unique_ptr<InputSource> openInputSource(const QString& device, const ReaderOptions& options,
                                             QString& error, QObject* parent) {
    const auto fail = [&](const QString& why) {
        error = u"input " + device + u": " + why;
        return nullptr;
    };
    const QByteArray path = device.toLocal8Bit();
    struct stat info {};
    if (::stat(path.constData(), &info) != 0) {
        return fail(openFailure(errno));
    }
    if (S_ISDIR(info.st_mode)) {
        return fail(QStringLiteral("a folder, not an input device or a capture file"));
    }
    if (!S_ISCHR(info.st_mode) && !S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        return fail(QStringLiteral("not an input device or a capture file"));
    }
    // Told before opening it: a terminal or a sound device may refuse to open
    // (no controlling terminal, busy) with an error that would mislead.
    if (S_ISCHR(info.st_mode) && major(info.st_rdev) != kInputMajor) {
        return fail(QString::fromLatin1(kNotAnInputDevice));
    }
    QString layoutError;
    std::unique_ptr<KeyTranslator> translator =
        KeyTranslator::create(options.layout, options.variant, layoutError);
    if (!translator) {
        return fail(layoutError);
    }
    // Non-blocking: a FIFO without a writer yet must not hold up start-up.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return fail(openFailure(errno));
    }
    if (!S_ISCHR(info.st_mode)) {
        return std::make_unique<ReplaySource>(fd, device, std::move(translator), options, parent);
    }
    QString deviceError;
    std::unique_ptr<InputSource> source =
        EvdevSource::open(fd, device, std::move(translator), options, deviceError, parent);
    if (!source) {
        return fail(deviceError);
    }
    return source;
}
