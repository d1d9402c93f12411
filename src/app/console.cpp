#include "app/console.h"

#include <cstdio>

namespace {

void writeTo(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stream);
    std::fflush(stream);
}

}  // namespace

void writeStdout(const QString& text) {
    writeTo(stdout, text);
}
void writeStderr(const QString& text) {
    writeTo(stderr, text);
}
