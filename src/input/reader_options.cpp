#include "input/reader_options.h"

#include <QRegularExpression>

bool ReaderOptions::setLayout(const QString& text) {
    // Names as xkeyboard-config spells them: letters, digits, '_' and '-'.
    static const QRegularExpression form(
        QStringLiteral("^([A-Za-z0-9_-]+)(?::([A-Za-z0-9_-]+))?$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch()) {
        return false;
    }
    layout = match.captured(1);
    variant = match.captured(2);
    return true;
}

bool ReaderOptions::setTerminator(const QString& text) {
    if (text == u"enter") {
        terminator = Terminator::Enter;
    } else if (text == u"tab") {
        terminator = Terminator::Tab;
    } else {
        return false;
    }
    return true;
}
