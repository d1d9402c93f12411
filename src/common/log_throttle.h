// Decides which occurrences of a repeated event earn a log line, so that a
// flood of them (junk datagrams, fake heartbeats, rejected values) cannot
// flood the log: the 1st, 2nd, 4th, 8th, ... up to the 64th, then at most one
// line a minute, each saying how many there have been.
#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

class LogThrottle {
  public:
    static constexpr quint64 kDoublingUpTo = 64;
    static constexpr qint64 kPeriodMs = 60'000;

    LogThrottle();

    // Counts one occurrence; true when this one should be logged.
    bool tick();
    // The same at a given time in milliseconds (for tests).
    bool tickAt(qint64 nowMs);

    // Occurrences counted so far.
    quint64 count() const { return count_; }

  private:
    QElapsedTimer clock_;
    quint64 count_ = 0;
    qint64 lastLoggedMs_ = 0;
};
