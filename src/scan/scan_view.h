// What the scan handler needs of the window: the hidden input field and the
// four value labels. The desktop window implements it with widgets; the
// headless mode and the tests with plain text.
#pragma once

#include <QString>

class ScanView {
  public:
    virtual ~ScanView() = default;

    virtual QString inputText() const = 0;
    // Empties the input field and gives it the keyboard focus.
    virtual void clearInput() = 0;

    virtual void showSymbology(const QString& text) = 0;  // lbl1
    virtual void showBarcode(const QString& text) = 0;    // lbl2
    virtual void showSerial(const QString& text) = 0;     // lbl3
    virtual void showProduct(const QString& text) = 0;    // lbl4
};
