// A reader's evdev device read through libevdev and grabbed exclusively, so
// its scans never type into the desktop, a console or another program.
#pragma once

#include "input/input_source.h"

struct libevdev;
class QSocketNotifier;

// Why a path is refused as a reader, and what to give instead.
inline constexpr char kNotAnInputDevice[] =
    "not an input device (give /dev/input/eventN, a /dev/input/by-id or by-path link to one, "
    "or a capture file)";

class EvdevSource : public InputSource {
    Q_OBJECT

  public:
    // Takes the open device `fd`; nullptr with `error` set (naming the device
    // and the fix) when it is no input device or cannot be grabbed.
    static std::unique_ptr<EvdevSource> open(int fd, const QString& name,
                                             std::unique_ptr<KeyTranslator> translator,
                                             const ReaderOptions& options, QString& error,
                                             QObject* parent = nullptr);
    ~EvdevSource() override;

  private:
    EvdevSource(int fd, libevdev* device, const QString& name,
                std::unique_ptr<KeyTranslator> translator, const ReaderOptions& options,
                QObject* parent);
    void readAvailable();
    void end(const QString& why);

    int fd_;
    libevdev* device_;
    QSocketNotifier* notifier_;
};
