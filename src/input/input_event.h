// One event from an input device, as the kernel reports it (struct input_event),
// and the 64-bit raw layout that event captures are stored in.
#pragma once

#include <QtGlobal>

struct InputEvent {
    qint64 seconds = 0;
    qint64 microseconds = 0;
    quint16 type = 0;
    quint16 code = 0;
    qint32 value = 0;

    // True when the fields could have come from the kernel: anything else is
    // garbage in a capture and is never turned into text.
    bool isPlausible() const;
    // The event time in microseconds (only meaningful for a plausible event).
    qint64 timeUs() const { return seconds * 1'000'000 + microseconds; }
};

// The kernel's struct input_event on 64-bit machines: 16-byte timeval, u16 type,
// u16 code, s32 value, in the machine's byte order.
namespace RawInputEvent {

constexpr int kSize = 24;

// Decodes one record of kSize bytes.
InputEvent decode(const char* bytes);

}  // namespace RawInputEvent
