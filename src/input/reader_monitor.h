// Tells when input devices are plugged in: barcode readers for "--input
// auto", and every event node, so a reader named on the command line is taken
// back when it returns. The program uses the udev one; tests use one they
// drive themselves.
#pragma once

#include <QObject>
#include <QString>

class ReaderMonitor : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

  Q_SIGNALS:
    // A reader's event node (/dev/input/eventN) appeared.
    void readerAdded(const QString& node);
    // Any input event node appeared (a reader's too, before readerAdded).
    void inputAdded(const QString& node);
};
