// The heartbeat timetable of an xPL device.
#include "xpl/xpl_heartbeat_schedule.h"

void XplHeartbeatSchedule::start(qint64 nowMs, int intervalMinutes) {
    startedMs_ = nowMs;
    lastSentMs_ = nowMs;
    // Due at once: the first heartbeat goes out as soon as the schedule starts.
    dueMs_ = nowMs;
    hubFound_ = false;
    setInterval(intervalMinutes);
}

void XplHeartbeatSchedule::setInterval(int intervalMinutes) {
    // Anything below one minute counts as one, so 0 gives 60,000 ms. With the hub found, the
    // change takes effect from the last send.
    intervalMs_ = qint64(qMax(intervalMinutes, 1)) * 60'000;
    if (hubFound_) {
        dueMs_ = lastSentMs_ + intervalMs_;
    }
}

void XplHeartbeatSchedule::sent(qint64 nowMs) {
    lastSentMs_ = nowMs;
    if (hubFound_) {
        dueMs_ = nowMs + intervalMs_;
    } else if (nowMs - startedMs_ < kFastPhaseMs) {
        dueMs_ = nowMs + kFastMs;
    } else {
        dueMs_ = nowMs + kSlowMs;
    }
}

void XplHeartbeatSchedule::echoSeen() {
    // Only the first echo reschedules, counting the full interval from the last heartbeat sent.
    if (!hubFound_) {
        hubFound_ = true;
        dueMs_ = lastSentMs_ + intervalMs_;
    }
}
