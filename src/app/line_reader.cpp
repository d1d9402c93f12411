#include "app/line_reader.h"

#include "app/app_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>

namespace {

// A line longer than this is no scan; its rest is dropped, with a warning.
constexpr qsizetype kMaxLine = qsizetype{16} * 1024 * 1024;
constexpr qsizetype kChunk = qsizetype{64} * 1024;

}  // namespace

LineReader::LineReader(int fd, QObject* parent)
    : QObject(parent), fd_(fd), notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    connect(notifier_, &QSocketNotifier::activated, this, &LineReader::readAvailable);
}

void LineReader::readAvailable() {
    char chunk[kChunk];
    for (;;) {
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n > 0) {
            buffer_.append(chunk, n);
            emitLines();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of input, or an error that will not go away.
        notifier_->setEnabled(false);
        if (!buffer_.isEmpty() && !overlong_) {
            Q_EMIT lineRead(QString::fromUtf8(buffer_));
        }
        buffer_.clear();
        Q_EMIT finished();
        return;
    }
}

void LineReader::emitLines() {
    qsizetype start = 0;
    for (qsizetype end = buffer_.indexOf('\n'); end >= 0; end = buffer_.indexOf('\n', start)) {
        qsizetype stop = end;
        if (stop > start && buffer_[stop - 1] == '\r') {
            --stop;
        }
        if (!overlong_) {
            Q_EMIT lineRead(QString::fromUtf8(buffer_.constData() + start, stop - start));
        }
        overlong_ = false;
        start = end + 1;
    }
    buffer_.remove(0, start);
    if (buffer_.size() > kMaxLine) {
        if (!overlong_) {
            qCWarning(lcApp) << "an input line longer than" << kMaxLine << "bytes is dropped";
        }
        overlong_ = true;
        buffer_.clear();
    }
}
