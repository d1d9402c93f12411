// When the next xPL heartbeat is due: every 3 s until our own heartbeat comes
// back through a hub, every 30 s once 120 s have passed without one, and every
// configured interval once a hub has echoed us.
#pragma once

#include <QtGlobal>

class XplHeartbeatSchedule {
public:
    static constexpr qint64 kFastMs = 3'000;
    static constexpr qint64 kSlowMs = 30'000;
    static constexpr qint64 kFastPhaseMs = 120'000;

    // The first heartbeat is due at once.
    void start(qint64 nowMs, int intervalMinutes);
    void setInterval(int intervalMinutes);
    // A heartbeat went out at `nowMs`.
    void sent(qint64 nowMs);
    // Our own heartbeat came back through a hub.
    void echoSeen();

    qint64 nextDueMs() const { return dueMs_; }
    bool hubFound() const { return hubFound_; }
    qint64 intervalMs() const { return intervalMs_; }

private:
    qint64 startedMs_ = 0;
    qint64 lastSentMs_ = 0;
    qint64 dueMs_ = 0;
    qint64 intervalMs_ = 5 * 60'000;
    bool hubFound_ = false;
};
