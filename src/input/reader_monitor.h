// Tells when input devices are plugged in, and what a node is: a barcode
// reader for "--input auto", or another input device (a reader named on the
// command line is taken back when its node returns). The program uses the
// udev one; tests use one they drive themselves.
#pragma once

#include <QObject>
#include <QString>

class ReaderMonitor : public QObject {
    Q_OBJECT

  public:
    enum class Probe {
        Reader,      // a barcode reader
        NotReader,   // another input device
        Unreadable,  // cannot be opened to look at it (yet: udev may be setting it up)
    };

    using QObject::QObject;

    // What the event node `node` is.
    virtual Probe probe(const QString& node) const = 0;
    // Why devices plugged in later cannot be seen, in a few words; empty when
    // they can.
    virtual QString unavailableReason() const = 0;
    // The folder of device nodes and their links: a device named there that
    // is missing is waited for.
    virtual QString deviceFolder() const { return QStringLiteral("/dev"); }

  Q_SIGNALS:
    // An input event node (/dev/input/eventN) appeared.
    void inputAdded(const QString& node);
};
