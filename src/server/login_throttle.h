// Slows down password guessing: after 3 failed logins from one address, that
// address's next attempts are refused unchecked for a while that doubles with
// each further failure (up to a minute). A success clears it. One check at a
// time per address, so parallel guesses cannot slip past the count.
// Not thread-safe: its owner guards it.
#pragma once

#include <QHash>
#include <QHostAddress>
#include <QtGlobal>

class LoginThrottle {
  public:
    static constexpr int kFreeFailures = 3;
    static constexpr qint64 kFirstDelayMs = 1000;
    static constexpr qint64 kMaxDelayMs = 60'000;
    static constexpr qint64 kForgetAfterMs = qint64{15} * 60'000;
    static constexpr qsizetype kMaxAddresses = 10'000;
    // Failures of one address logged one by one, then one line a minute.
    static constexpr int kLoggedOneByOne = 8;
    static constexpr qint64 kLogPeriodMs = 60'000;

    // True when a login from `address` may be checked at `nowMs`.
    bool allows(const QHostAddress& address, qint64 nowMs) const;
    // As allows(), and when true the check counts as under way until
    // failed() or succeeded(): further ones from that address are refused.
    bool begin(const QHostAddress& address, qint64 nowMs);
    // A check failed. True when this failure deserves a log line: each of an
    // address's first few, then one a minute per address.
    bool failed(const QHostAddress& address, qint64 nowMs);
    void succeeded(const QHostAddress& address);
    // A check begun ended without a verdict (the server was busy).
    void abandoned(const QHostAddress& address);
    // Failures counted for `address` (for log lines).
    int failures(const QHostAddress& address) const;

  private:
    struct Record {
        int failures = 0;
        qint64 lastFailureMs = 0;
        qint64 blockedUntilMs = 0;
        qint64 lastLoggedMs = 0;
        bool checking = false;
    };
    void forgetOld(qint64 nowMs);

    QHash<QHostAddress, Record> records_;
};
