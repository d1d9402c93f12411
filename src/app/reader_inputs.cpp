#include "app/reader_inputs.h"

#include "app/console.h"
#include "input/input_source.h"
#include "input/reader_discovery.h"

#include <QFileInfo>
#include <QSet>

namespace {

// The devices to open: "auto" stands for the readers found, and a device
// named twice (by two links, say) is opened once.
QStringList devicesToOpen(const QStringList& devices) {
    QStringList toOpen;
    QSet<QString> seen;
    for (const QString& device : devices) {
        QStringList named{device};
        if (device == u"auto") {
            int unreadable = 0;
            named = findBarcodeReaders(unreadable);
            if (named.isEmpty()) {
                writeStderr(QStringLiteral("wedgecast: input auto: no barcode reader found") +
                            (unreadable > 0
                                 ? u"; " + QString::number(unreadable) +
                                       u" input devices could not be looked at (add your user "
                                       u"to group input)"
                                 : QString()) +
                            u'\n');
            }
        }
        for (const QString& path : std::as_const(named)) {
            const QString canonical = QFileInfo(path).canonicalFilePath();
            if (canonical.isEmpty() || !seen.contains(canonical)) {
                seen.insert(canonical);
                toOpen << path;
            }
        }
    }
    return toOpen;
}

}  // namespace

ReaderInputs::ReaderInputs(const QStringList& devices, const ReaderOptions& options,
                           QObject* parent)
    : QObject(parent) {
    for (const QString& device : devicesToOpen(devices)) {
        QString error;
        std::unique_ptr<InputSource> source = openInputSource(device, options, error);
        if (!source) {
            writeStderr(u"wedgecast: " + error + u'\n');
            continue;
        }
        connect(source.get(), &InputSource::recordRead, this, &ReaderInputs::recordRead);
        connect(source.get(), &InputSource::finished, this, &ReaderInputs::sourceFinished);
        sources_.push_back(std::move(source));
    }
}

ReaderInputs::~ReaderInputs() = default;
