// The time source of the xPL component and hub: a monotonic millisecond count,
// replaceable so that tests can move time on without waiting.
#pragma once

#include <QElapsedTimer>
#include <QObject>

class XplClock : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual qint64 nowMs() const = 0;

Q_SIGNALS:
    // Time moved on by other means than passing (a test advanced it): users re-arm their timers.
    void jumped();
};

// Real time.
class SystemXplClock : public XplClock {
    Q_OBJECT

public:
    explicit SystemXplClock(QObject* parent = nullptr) : XplClock(parent) { timer_.start(); }
    qint64 nowMs() const override { return timer_.elapsed(); }

private:
    QElapsedTimer timer_;
};

// Time that moves only when told to; for tests and benchmarks.
class ManualXplClock : public XplClock {
    Q_OBJECT

public:
    using XplClock::XplClock;
    qint64 nowMs() const override { return now_; }
    void advance(qint64 ms) {
        now_ += ms;
        Q_EMIT jumped();
    }

private:
    qint64 now_ = 1'000'000;
};
