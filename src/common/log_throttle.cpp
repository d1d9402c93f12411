// Thinning out log lines of repeated events.
#include "common/log_throttle.h"

LogThrottle::LogThrottle() {
    clock_.start();
}

bool LogThrottle::tick() {
    return tickAt(clock_.elapsed());
}

bool LogThrottle::tickAt(qint64 nowMs) {
    ++count_;
    const bool log =
        count_ <= kDoublingUpTo ? (count_ & (count_ - 1)) == 0 : nowMs - lastLoggedMs_ >= kPeriodMs;
    if (log) {
        lastLoggedMs_ = nowMs;
    }
    return log;
}
