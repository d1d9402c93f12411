// Slows down password guessing: after a few failed logins from one address,
// that address's next attempts are refused unchecked for a while that
// doubles with each further failure (up to a minute). A success clears it.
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

    // True when a login from `address` may be checked at `nowMs`.
    bool allows(const QHostAddress& address, qint64 nowMs) const;
    void failed(const QHostAddress& address, qint64 nowMs);
    void succeeded(const QHostAddress& address);

  private:
    struct Record {
        int failures = 0;
        qint64 lastFailureMs = 0;
        qint64 blockedUntilMs = 0;
    };
    void forgetOld(qint64 nowMs);

    QHash<QHostAddress, Record> records_;
};
