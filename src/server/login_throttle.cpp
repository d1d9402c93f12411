#include "server/login_throttle.h"

#include <algorithm>

bool LoginThrottle::allows(const QHostAddress& address, qint64 nowMs) const {
    const auto it = records_.constFind(address);
    return it == records_.cend() || (!it->checking && nowMs >= it->blockedUntilMs);
}

bool LoginThrottle::begin(const QHostAddress& address, qint64 nowMs) {
    if (!allows(address, nowMs)) {
        return false;
    }
    if (records_.size() >= kMaxAddresses && !records_.contains(address)) {
        forgetOld(nowMs);
    }
    records_[address].checking = true;
    return true;
}

bool LoginThrottle::failed(const QHostAddress& address, qint64 nowMs) {
    if (records_.size() >= kMaxAddresses && !records_.contains(address)) {
        forgetOld(nowMs);
    }
    Record& record = records_[address];
    record.checking = false;
    if (nowMs - record.lastFailureMs > kForgetAfterMs) {
        record.failures = 0;
    }
    ++record.failures;
    record.lastFailureMs = nowMs;
    if (record.failures >= kFreeFailures) {
        const int doublings = std::min(record.failures - kFreeFailures, 16);
        record.blockedUntilMs = nowMs + std::min(kFirstDelayMs << doublings, kMaxDelayMs);
    }
    const bool log =
        record.failures <= kLoggedOneByOne || nowMs - record.lastLoggedMs >= kLogPeriodMs;
    if (log) {
        record.lastLoggedMs = nowMs;
    }
    return log;
}

void LoginThrottle::succeeded(const QHostAddress& address) {
    records_.remove(address);
}

void LoginThrottle::abandoned(const QHostAddress& address) {
    const auto it = records_.find(address);
    if (it == records_.end()) {
        return;
    }
    it->checking = false;
    if (it->failures == 0) {
        records_.erase(it);
    }
}

int LoginThrottle::failures(const QHostAddress& address) const {
    return records_.value(address).failures;
}

void LoginThrottle::forgetOld(qint64 nowMs) {
    records_.removeIf([nowMs](const auto& entry) {
        return !entry.value().checking && nowMs - entry.value().lastFailureMs > kForgetAfterMs;
    });
    // Still full of fresh records: an attack from many addresses; start over
    // rather than grow without bound.
    if (records_.size() >= kMaxAddresses) {
        records_.clear();
    }
}
