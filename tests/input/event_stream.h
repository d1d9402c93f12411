// Builds captures of raw input_event records (the kernel's 64-bit layout) by
// hand, the way a keyboard-wedge reader's events arrive, for replay in tests.
#pragma once

#include <QByteArray>
#include <QString>

class EventStream {
  public:
    // Following events carry this time (milliseconds from the start).
    EventStream& at(qint64 ms);
    // One event, exactly as given.
    EventStream& event(quint16 type, quint16 code, qint32 value);
    // A key as a USB keyboard reports it: scan code, key, end of frame.
    EventStream& press(int key);
    EventStream& release(int key);
    EventStream& repeat(int key);
    EventStream& tap(int key);
    // Tap `key` with `modifier` held.
    EventStream& with(int modifier, int key);
    // ASCII text typed on a US keyboard, with Shift where it needs it.
    EventStream& us(const QString& text);
    EventStream& enter();
    EventStream& dropped();  // the kernel lost events: SYN_DROPPED
    EventStream& raw(const QByteArray& bytes);

    const QByteArray& data() const { return data_; }

  private:
    QByteArray data_;
    qint64 timeUs_ = 1'000'000;
};
