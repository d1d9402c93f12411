#include "input/input_event.h"

#include <linux/input.h>
#include <cstdint>
#include <cstring>

namespace {

// Far beyond any real clock, and small enough that timeUs() cannot overflow.
constexpr qint64 kMaxSeconds = qint64{1} << 40;

}  // namespace

bool InputEvent::isPlausible() const {
    if (microseconds < 0 || microseconds > 999'999 || seconds < -kMaxSeconds ||
        seconds > kMaxSeconds || type > EV_MAX) {
        return false;
    }
    if (type == EV_KEY) {
        return code <= KEY_MAX && value >= 0 && value <= 2;
    }
    if (type == EV_SYN) {
        return code <= SYN_MAX;
    }
    return true;
}

namespace RawInputEvent {

InputEvent decode(const char* bytes) {
    std::int64_t seconds = 0;
    std::int64_t microseconds = 0;
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::int32_t value = 0;
    std::memcpy(&seconds, bytes, 8);
    std::memcpy(&microseconds, bytes + 8, 8);
    std::memcpy(&type, bytes + 16, 2);
    std::memcpy(&code, bytes + 18, 2);
    std::memcpy(&value, bytes + 20, 4);
    return InputEvent{seconds, microseconds, type, code, value};
}

}  // namespace RawInputEvent
