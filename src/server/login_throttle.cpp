#include "server/login_throttle.h"

#include <algorithm>

bool LoginThrottle::allows(const QHostAddress& address, qint64 nowMs) const {
    const auto it = records_.constFind(address);
    return it == records_.cend() || nowMs >= it->blockedUntilMs;
}

void LoginThrottle::failed(const QHostAddress& address, qint64 nowMs) {
    if (records_.size() >= kMaxAddresses && !records_.contains(address)) {
        forgetOld(nowMs);
    }
    Record& record = records_[address];
    if (nowMs - record.lastFailureMs > kForgetAfterMs) {
        record.failures = 0;
    }
    ++record.failures;
    record.lastFailureMs = nowMs;
    if (record.failures > kFreeFailures) {
        const int doublings = std::min(record.failures - kFreeFailures - 1, 16);
        record.blockedUntilMs = nowMs + std::min(kFirstDelayMs << doublings, kMaxDelayMs);
    }
}

void LoginThrottle::succeeded(const QHostAddress& address) {
    records_.remove(address);
}

void LoginThrottle::forgetOld(qint64 nowMs) {
    records_.removeIf([nowMs](const auto& entry) {
        return nowMs - entry.value().lastFailureMs > kForgetAfterMs;
    });
    // Still full of fresh records: an attack from many addresses; start over
    // rather than grow without bound.
    if (records_.size() >= kMaxAddresses) {
        records_.clear();
    }
}
