// What start-up and reconfiguration need of the program's face: the window
// caption, the tray menu's restore item, showing the window and the tray
// icon. The desktop window implements it; the headless mode has no face.
#pragma once

#include <QString>

class AppShell {
  public:
    virtual ~AppShell() = default;

    virtual void setCaption(const QString& caption) = 0;
    virtual QString caption() const = 0;
    virtual void setRestoreCaption(const QString& text) = 0;
    // Shows the window and repaints it.
    virtual void showWindow() = 0;
    // Puts the tray icon up with `tip`; trayDelete() takes it down.
    virtual void trayAdd(const QString& tip) = 0;
    virtual void trayDelete() = 0;
};
