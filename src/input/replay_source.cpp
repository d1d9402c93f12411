#include "input/replay_source.h"

#include "input/input_log.h"

#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

namespace {

constexpr int kChunk = RawInputEvent::kSize * 2730;  // 64 KiB, whole events

}  // namespace

ReplaySource::ReplaySource(int fd, const QString& name, std::unique_ptr<KeyTranslator> translator,
                           const ReaderOptions& options, QObject* parent)
    : InputSource(name, std::move(translator), options, parent),
      fd_(fd),
      notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    connect(notifier_, &QSocketNotifier::activated, this, &ReplaySource::readAvailable);
}

ReplaySource::~ReplaySource() {
    ::close(fd_);
}

void ReplaySource::readAvailable() {
    char chunk[kChunk];
    // Everything there is, not just up to the first record's end.
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n <= 0) {
            if (n < 0) {
                qCWarning(lcInput).noquote().nospace()
                    << name() << ": reading stopped: " << std::strerror(errno);
            }
            end();
            return;
        }
        pending_.append(chunk, n);
        const qsizetype whole = pending_.size() - pending_.size() % RawInputEvent::kSize;
        for (qsizetype at = 0; at < whole; at += RawInputEvent::kSize) {
            session_.handle(RawInputEvent::decode(pending_.constData() + at));
        }
        pending_.remove(0, whole);
    }
}

void ReplaySource::end() {
    notifier_->setEnabled(false);
    if (!pending_.isEmpty()) {
        qCWarning(lcInput).noquote().nospace() << name() << ": the capture ends inside an event ("
                                               << pending_.size() << " stray bytes)";
        pending_.clear();
    }
    session_.finish();
    Q_EMIT finished();
}
