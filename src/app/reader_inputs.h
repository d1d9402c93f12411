// The readers named with --input, each opened, grabbed and read for records;
// one that cannot be opened is reported in one line and left out, and the
// program goes on with its other inputs. With "auto", readers plugged in
// later are taken as the monitor reports them.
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
    // `monitor` (may be null) is used only when `devices` hold "auto".
    ReaderInputs(const QStringList& devices, const ReaderOptions& options,
                 ReaderMonitor* monitor = nullptr, QObject* parent = nullptr);
    ~ReaderInputs() override;

    // Readers open now.
    int count() const { return static_cast<int>(sources_.size()); }
    // True while readers plugged in later are taken ("auto").
    bool watching() const { return watching_; }

  Q_SIGNALS:
    // One complete record from any reader, as a typed line would be, and the
    // reader's name (the device as named with --input, or as "auto" found it).
    void recordRead(const QString& record, const QString& reader);
    // One reader has nothing more (a capture ended, a reader was unplugged);
    // it no longer counts.
    void sourceFinished();

  private:
    void open(const QString& device);
    void finished(InputSource* source);

    ReaderOptions options_;
    bool watching_ = false;
    std::vector<std::unique_ptr<InputSource>> sources_;
    QSet<QString> openPaths_;  // canonical paths, so a device named twice opens once
};

// The udev monitor of readers plugged in when `devices` hold "auto"; else null.
std::unique_ptr<ReaderMonitor> readerMonitorFor(const QStringList& devices);
