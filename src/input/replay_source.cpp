#include "input/replay_source.h"

#include "input/input_log.h"

#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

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
    int error = 0;
    switch (readEvents(fd_, error)) {
        case ReadStatus::Drained:
            return;
        case ReadStatus::Failed:
            qCWarning(lcInput).noquote().nospace()
                << name() << ": reading stopped: " << std::strerror(error);
            break;
        case ReadStatus::EndOfStream:
            break;
    }
    end();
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
