// How the key events of one reader become records: keyboard layout, the key
// that ends a record, and the debounce time.
#pragma once

#include <QString>

struct ReaderOptions {
    enum class Terminator { Enter, Tab };

    QString layout = QStringLiteral("us");
    QString variant;  // empty: the layout's default variant
    Terminator terminator = Terminator::Enter;
    int debounceMs = 0;  // 0: off

    // Reads "LAYOUT[:VARIANT]" (e.g. "de", "de:nodeadkeys"); false when malformed.
    bool setLayout(const QString& text);
    // Reads "enter" or "tab"; false otherwise.
    bool setTerminator(const QString& text);
};
