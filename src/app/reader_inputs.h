// The readers named with --input, each opened, grabbed and read for records;
// one that cannot be opened is reported in one line and left out, and the
// program goes on with its other inputs. With "auto", readers plugged in
// later are taken as the monitor reports them. A device named on the command
// line by a stable name under /dev (a /dev/input/by-id or by-path link, or a
// link the udev rule makes) that is missing at start, or unplugged later, is
// waited for (and said so) and taken back when its node returns; a capture (a
// file or FIFO) is read once, and any other missing path is an error. A node
// that has just appeared is tried again for a few seconds before it counts as
// unreadable, since udev may give it its permissions a moment later.
#pragma once

#include "input/reader_monitor.h"
#include "input/reader_options.h"

#include <QObject>
#include <QSet>
#include <QStringList>
#include <memory>
#include <vector>

class InputSource;

class ReaderInputs : public QObject {
    Q_OBJECT

  public:
    // `monitor` (may be null) reports devices plugged in; it must outlive
    // this object.
    ReaderInputs(const QStringList& devices, const ReaderOptions& options,
                 ReaderMonitor* monitor = nullptr, QObject* parent = nullptr);
    ~ReaderInputs() override;

    // Readers open now.
    int count() const { return static_cast<int>(sources_.size()); }
    // True while readers plugged in later are taken ("auto"), or a named
    // reader is waited for.
    bool watching() const { return watching_ || !waiting_.isEmpty(); }
    // True when devices were named and every one failed at start for good:
    // none was read, none is waited for, nothing plugged in is taken.
    bool allFailed() const { return allFailed_; }

  Q_SIGNALS:
    // One complete record from any reader, as a typed line would be, and the
    // reader's name (the device as named with --input, or as "auto" found it).
    void recordRead(const QString& record, const QString& reader);
    // One reader has nothing more (a capture ended, a reader was unplugged);
    // it no longer counts. `name` as given or as the monitor reported it.
    void sourceFinished(const QString& name);
    // A reader plugged in after start-up (or plugged back) is being read.
    void readerAdded(const QString& name);

  private:
    // False (and reported, unless `quietly`) when the device cannot be read.
    bool open(const QString& device, bool quietly = false);
    // A named device just plugged in: tried again a few times while it fails.
    void openPlugged(const QString& device, int attempt = 0);
    // A node just plugged in, for "auto": looked at, and opened when it is a
    // reader, again a few times while it cannot be looked at or opened.
    void takeIfReader(const QString& node, int attempt = 0);
    void inputAdded(const QString& node);
    void finished(InputSource* source);
    // True for a named device that is waited for while it is missing.
    bool waitsFor(const QString& device) const;
    void waitFor(const QString& device, const QString& why);

    ReaderOptions options_;
    ReaderMonitor* monitor_;
    bool watching_ = false;
    bool started_ = false;  // the readers of the command line are open
    bool allFailed_ = false;
    std::vector<std::unique_ptr<InputSource>> sources_;
    QSet<QString> openPaths_;  // canonical paths, so a device named twice opens once
    QSet<QString> named_;      // the devices of the command line, as given
    QSet<QString> waiting_;    // named devices that are missing or were unplugged
};

// The udev monitor of devices plugged in when `devices` name any; else null.
std::unique_ptr<ReaderMonitor> readerMonitorFor(const QStringList& devices);
