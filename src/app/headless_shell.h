// The program's face when it runs without a display: no window and no tray;
// each handled scan is reported as one line on standard output.
#pragma once

#include "app/app_shell.h"
#include "scan/finished_scan.h"
#include "scan/scan_view.h"

class HeadlessShell : public AppShell, public ScanView {
  public:
    // ScanView: records arrive through the scan handler directly, so the
    // input field is always empty.
    QString inputText() const override { return {}; }
    void clearInput() override {}
    void showSymbology(const QString&) override {}
    void showBarcode(const QString&) override {}
    void showSerial(const QString&) override {}
    void showProduct(const QString&) override {}

    // AppShell
    void setCaption(const QString& caption) override { caption_ = caption; }
    QString caption() const override { return caption_; }
    void setRestoreCaption(const QString&) override {}
    void showWindow() override {}
    void trayAdd(const QString&) override {}
    void trayDelete() override {}

    // One line for a handled scan, its trigger body as it went out:
    // "sent barcode=...; symbol=..." or "NOT sent ...".
    static QString reportLine(const FinishedScan& scan);

  private:
    QString caption_;
};
