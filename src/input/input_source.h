// Where one reader's events come from: a device (grabbed) or a capture replayed
// from a file or FIFO. Each source has its own ReaderSession.
#pragma once

#include "input/reader_session.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class InputSource : public QObject {
    Q_OBJECT

  public:
    // A record still being typed when the program ends is dropped, and said so.
    ~InputSource() override;

    const QString& name() const { return session_.readerName(); }

  Q_SIGNALS:
    // One complete record, as a line typed by the reader would be.
    void recordRead(const QString& record);
    // Nothing more will come (end of a capture, a device unplugged).
    void finished();

  protected:
    InputSource(const QString& name, std::unique_ptr<KeyTranslator> translator,
                const ReaderOptions& options, QObject* parent);

    enum class ReadStatus { Drained, EndOfStream, Failed };
    // Reads everything the non-blocking `fd` holds now and hands each whole
    // event to the session, a device's as a capture's, so that lost events
    // (SYN_DROPPED) are handled alike and nothing queued behind them is
    // thrown away. With Failed, `error` is the errno.
    ReadStatus readEvents(int fd, int& error);

    ReaderSession session_;
    QByteArray pending_;  // the start of an event whose rest has not come yet
};

// Opens DEVICE for reading records: an evdev node or a link to one (grabbed
// exclusively), or a regular file or FIFO holding raw input_event records.
// nullptr with `error` set to one line naming the device, what is wrong and
// the fix.
std::unique_ptr<InputSource> openInputSource(const QString& device, const ReaderOptions& options,
                                             QString& error, QObject* parent = nullptr);
