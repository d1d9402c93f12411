#include "productdb/headless_prompts.h"

QString HeadlessPrompts::inputBox(const QString&, const QString&, const QString&) {
    return {};
}

void HeadlessPrompts::messageBox(const QString& text, const QString& title) {
    // One line per message, so a title or text with a line break cannot
    // split a report across lines that look like separate ones.
    QString line = u"wedgecast: " + title + u": " + text;
    line.replace(u'\n', u' ').replace(u'\r', u' ');
    const QByteArray bytes = (line + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), errors_);
    std::fflush(errors_);
}
