// Watches udev for input devices being added and reports them, and tells
// which of them are barcode readers (see reader_discovery.h).
#pragma once

#include "input/reader_monitor.h"

struct udev;
struct udev_monitor;
class QSocketNotifier;

class UdevReaderMonitor : public ReaderMonitor {
    Q_OBJECT

  public:
    // Without udev (no daemon, no netlink) it never reports anything, and
    // unavailableReason() says why.
    explicit UdevReaderMonitor(QObject* parent = nullptr);
    ~UdevReaderMonitor() override;

    Probe probe(const QString& node) const override;
    QString unavailableReason() const override;

  private:
    void receive();

    udev* context_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
};
