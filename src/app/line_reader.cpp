#include "app/line_reader.h"

#include "app/app_log.h"

#include <fcntl.h>
#include <unistd.h>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

// A line longer than this is no scan; its rest is dropped, with a warning.
constexpr qsizetype kMaxLine = qsizetype{16} * 1024 * 1024;
constexpr qsizetype kChunk = qsizetype{64} * 1024;

// The flags to put back on the way out when no destructor runs. Read from a
// signal handler, hence sig_atomic_t; fcntl is async-signal-safe.
volatile std::sig_atomic_t restoreFd = -1;
volatile std::sig_atomic_t restoreFlags = 0;

void restoreFlagsNow() {
    const int fd = restoreFd;
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, static_cast<int>(restoreFlags));
    }
}

// Signals whose default action ends the process at once. SIGINT and SIGTERM
// are left to the program, which ends cleanly on them.
constexpr int kFatalSignals[] = {SIGHUP,  SIGQUIT, SIGPIPE, SIGABRT,
                                 SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};

void onFatalSignal(int number) {
    restoreFlagsNow();
    // The handler was reset on entry (SA_RESETHAND): this ends the process as
    // the signal would have.
    ::raise(number);
}

// Once per process; a signal someone else handles or ignores is left alone.
void restoreOnAbnormalExit() {
    static const bool installed = [] {
        std::atexit(restoreFlagsNow);
        for (const int number : kFatalSignals) {
            struct sigaction current {};
            if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) {
                continue;
            }
            struct sigaction action {};
            action.sa_handler = onFatalSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESETHAND | SA_NODEFER;
            ::sigaction(number, &action, nullptr);
        }
        return true;
    }();
    (void)installed;
}

}  // namespace

LineReader::LineReader(int fd, QObject* parent)
    : QObject(parent), fd_(fd), notifier_(new QSocketNotifier(fd, QSocketNotifier::Read, this)) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) {
        savedFlags_ = flags;
        restoreFlags = flags;
        restoreFd = fd_;
        restoreOnAbnormalExit();
        ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    }
    connect(notifier_, &QSocketNotifier::activated, this, &LineReader::readAvailable);
}

LineReader::~LineReader() {
    if (restoreFd == fd_) {
        restoreFd = -1;
    }
    if (savedFlags_ >= 0) {
        ::fcntl(fd_, F_SETFL, savedFlags_);
    }
}

void LineReader::divertNextLine() {
    readAvailable();
    divert_ = !ended_;
}

void LineReader::emitLine(const QString& line) {
    if (divert_) {
        divert_ = false;
        Q_EMIT answerRead(line);
        return;
    }
    Q_EMIT lineRead(line);
}

void LineReader::readAvailable() {
    if (ended_) {
        return;
    }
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
        ended_ = true;
        if (!buffer_.isEmpty() && !overlong_) {
            emitLine(QString::fromUtf8(buffer_));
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
            emitLine(QString::fromUtf8(buffer_.constData() + start, stop - start));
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
