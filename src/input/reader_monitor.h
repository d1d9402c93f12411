// Tells when a barcode reader is plugged in, for "--input auto". The program
// uses the udev one; tests use one they drive themselves.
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
};
