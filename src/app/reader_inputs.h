// The readers named with --input, each opened, grabbed and read for records;
// one that cannot be opened is reported in one line and left out, and the
// program goes on with its other inputs.
#pragma once

#include "input/reader_options.h"

#include <QObject>
#include <QStringList>
#include <memory>
#include <vector>

class InputSource;

class ReaderInputs : public QObject {
    Q_OBJECT

  public:
    ReaderInputs(const QStringList& devices, const ReaderOptions& options,
                 QObject* parent = nullptr);
    ~ReaderInputs() override;

    // Readers opened (each ends once with sourceFinished).
    int count() const { return static_cast<int>(sources_.size()); }

  Q_SIGNALS:
    // One complete record from any reader, as a typed line would be.
    void recordRead(const QString& record);
    // One reader has nothing more (a capture ended, a reader was unplugged).
    void sourceFinished();

  private:
    std::vector<std::unique_ptr<InputSource>> sources_;
};
