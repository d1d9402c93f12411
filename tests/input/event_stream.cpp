#include "input/event_stream.h"

#include <linux/input.h>
#include <cstring>

namespace {

// The US key for an ASCII character and whether it needs Shift.
struct UsKey {
    int key;
    bool shift;
};

UsKey usKey(QChar ch) {
    static const int letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                    KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                    KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    static const int digits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                   KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
    const char16_t c = ch.unicode();
    if (c >= u'a' && c <= u'z') {
        return {letters[c - u'a'], false};
    }
    if (c >= u'A' && c <= u'Z') {
        return {letters[c - u'A'], true};
    }
    if (c >= u'0' && c <= u'9') {
        return {digits[c - u'0'], false};
    }
    const QString shiftedDigits = QStringLiteral(")!@#$%^&*(");
    if (const qsizetype i = shiftedDigits.indexOf(ch); i >= 0) {
        return {digits[i], true};
    }
    const QString plain = QStringLiteral(".,-=/;'[]\\` ");
    const QString shifted = QStringLiteral("><_+?:\"{}|~");
    static const int keys[12] = {KEY_DOT,        KEY_COMMA,     KEY_MINUS,      KEY_EQUAL,
                                 KEY_SLASH,      KEY_SEMICOLON, KEY_APOSTROPHE, KEY_LEFTBRACE,
                                 KEY_RIGHTBRACE, KEY_BACKSLASH, KEY_GRAVE,      KEY_SPACE};
    if (const qsizetype i = plain.indexOf(ch); i >= 0) {
        return {keys[i], false};
    }
    if (const qsizetype i = shifted.indexOf(ch); i >= 0) {
        return {keys[i], true};
    }
    return {KEY_RESERVED, false};
}

}  // namespace

EventStream& EventStream::at(qint64 ms) {
    timeUs_ = 1'000'000 + ms * 1000;
    return *this;
}

EventStream& EventStream::event(quint16 type, quint16 code, qint32 value) {
    char record[24];
    const qint64 seconds = timeUs_ / 1'000'000;
    const qint64 microseconds = timeUs_ % 1'000'000;
    std::memcpy(record, &seconds, 8);
    std::memcpy(record + 8, &microseconds, 8);
    std::memcpy(record + 16, &type, 2);
    std::memcpy(record + 18, &code, 2);
    std::memcpy(record + 20, &value, 4);
    data_.append(record, sizeof record);
    timeUs_ += 50;
    return *this;
}

EventStream& EventStream::press(int key) {
    event(EV_MSC, MSC_SCAN, 0x70000 + key);
    event(EV_KEY, key, 1);
    return event(EV_SYN, SYN_REPORT, 0);
}

EventStream& EventStream::release(int key) {
    event(EV_MSC, MSC_SCAN, 0x70000 + key);
    event(EV_KEY, key, 0);
    return event(EV_SYN, SYN_REPORT, 0);
}

EventStream& EventStream::repeat(int key) {
    event(EV_KEY, key, 2);
    return event(EV_SYN, SYN_REPORT, 1);
}

EventStream& EventStream::tap(int key) {
    return press(key).release(key);
}

EventStream& EventStream::with(int modifier, int key) {
    return press(modifier).tap(key).release(modifier);
}

EventStream& EventStream::us(const QString& text) {
    for (const QChar ch : text) {
        const UsKey key = usKey(ch);
        Q_ASSERT(key.key != KEY_RESERVED);
        if (key.shift) {
            with(KEY_LEFTSHIFT, key.key);
        } else {
            tap(key.key);
        }
    }
    return *this;
}

EventStream& EventStream::enter() {
    return tap(KEY_ENTER);
}

EventStream& EventStream::dropped() {
    return event(EV_SYN, SYN_DROPPED, 0);
}

EventStream& EventStream::raw(const QByteArray& bytes) {
    data_.append(bytes);
    return *this;
}
