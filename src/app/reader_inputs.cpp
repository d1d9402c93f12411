#include "app/reader_inputs.h"

#include "app/console.h"
#include "input/input_source.h"

ReaderInputs::ReaderInputs(const QStringList& devices, const ReaderOptions& options,
                           QObject* parent)
    : QObject(parent) {
    for (const QString& device : devices) {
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
