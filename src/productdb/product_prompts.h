// The dialogs the product database client needs: a modal input box for a new
// product's description and a modal failure message. The desktop window shows
// real dialogs; a run without a display answers and reports in text.
#pragma once

#include <QString>

class ProductPrompts {
  public:
    virtual ~ProductPrompts() = default;

    // Modal input box with OK and Cancel. Returns the text as typed (not
    // trimmed); Cancel returns the empty text.
    virtual QString inputBox(const QString& prompt, const QString& title,
                             const QString& defaultText) = 0;

    // Modal message box with the stop (critical) icon and one OK button.
    virtual void messageBox(const QString& text, const QString& title) = 0;
};
