// One run of the program, whatever its face: start-up, the scan handler fed
// by the face's input, reaction to remote renames, and a clean end.
#pragma once

#include "app/program.h"
#include "scan/scan_handler.h"

#include <QObject>

class AppShell;
class ProductLookup;
class ScanView;
class XplComponent;

class Session : public QObject {
    Q_OBJECT

  public:
    Session(XplComponent& xpl, AppShell& shell, ScanView& view, StartupOptions options,
            QObject* parent = nullptr);

    void setProductLookup(ProductLookup* lookup) { scans_.setProductLookup(lookup); }

    // Runs start-up; false (see program().failure()) when the program is to end.
    bool start();
    // Ends the run: the tray icon goes, and pending scans go out without waiting
    // for their products.
    void stop();

    Program& program() { return program_; }
    ScanHandler& scans() { return scans_; }

  private:
    Program program_;
    ScanHandler scans_;
};
