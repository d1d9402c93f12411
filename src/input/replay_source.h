// A capture of raw input_event records (a regular file or a FIFO) read as a
// device would be, without a grab, so a capture can be replayed and examined.
#pragma once

#include "input/input_source.h"

class QSocketNotifier;

class ReplaySource : public InputSource {
    Q_OBJECT

  public:
    // Takes `fd` (opened non-blocking) and closes it.
    ReplaySource(int fd, const QString& name, std::unique_ptr<KeyTranslator> translator,
                 const ReaderOptions& options, QObject* parent = nullptr);
    ~ReplaySource() override;

  private:
    void readAvailable();
    void end();

    int fd_;
    QSocketNotifier* notifier_;
};
