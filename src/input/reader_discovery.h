// Finds the barcode readers among the input devices for "--input auto": the
// keyboard-class devices whose name or USB maker says barcode reader, and
// those a udev rule marks with WEDGECAST_READER=1.
#pragma once

#include <QString>
#include <QStringList>

struct InputDeviceIdentity {
    QString name;               // as the device reports it
    quint16 usbVendor = 0;      // 0 when not a USB device
    bool keyboard = false;      // has Enter and the digit keys
    bool markedByRule = false;  // WEDGECAST_READER=1 from a udev rule
};

// True for a device that "--input auto" takes.
bool looksLikeBarcodeReader(const InputDeviceIdentity& device);

// True when the event node `path` is a barcode reader; false also when it
// cannot be opened to look at it (`readable` then false).
bool isBarcodeReaderNode(const QString& path, bool* readable = nullptr);

// The event nodes (/dev/input/eventN) of the readers found, in node order.
// `unreadable` counts the devices that could not be opened to look at them.
QStringList findBarcodeReaders(int& unreadable);
