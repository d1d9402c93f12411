// A scan view that shows nothing: for tests and benchmarks that look only at
// what is sent.
#pragma once

#include "scan/scan_view.h"

struct NullScanView : ScanView {
    QString input;

    QString inputText() const override { return input; }
    void clearInput() override { input.clear(); }
    void showSymbology(const QString&) override {}
    void showBarcode(const QString&) override {}
    void showSerial(const QString&) override {}
    void showProduct(const QString&) override {}
};
