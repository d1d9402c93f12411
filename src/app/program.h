// The program's start-up, its identity and the reaction to a remote rename:
// settles the xPL identifier (from "source.cfg" or newly made), titles the
// window, opens, configures and starts the xPL link, and shows the window and
// tray icon.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>
#include <functional>

class AppShell;
class XplComponent;

struct StartupOptions {
    QStringList arguments;  // after the program name
    QString configDir;      // where "source.cfg" lives
    std::function<QTime()> clock = [] { return QTime::currentTime(); };
    // Fills the query-encoding table once the link runs.
    std::function<void()> initUrlEncoding;
};

class Program : public QObject {
    Q_OBJECT

  public:
    Program(XplComponent& xpl, AppShell& shell, StartupOptions options, QObject* parent = nullptr);

    // Runs start-up. False when the xPL link could not be opened or started;
    // failure() then says why, and the program is to end.
    bool Form_Load();
    // The window is going away: takes the tray icon down.
    void Form_Unload();

    // Reacts to a remote rename: caption, tray, restore item and "source.cfg".
    void xPLSys_SourceChanged(const QString& newSource);

    QString sourceFilePath() const;
    const QString& failure() const { return failure_; }

    QString SourceName;
    QString AppTitle;
    bool TrayEnabled = true;
    bool ConfiguredFlag = false;

  private:
    void settleSourceName();
    void keepAsideInvalidFile(const QString& why);
    void writeSourceFile();
    QString caption() const { return AppTitle + u' ' + SourceName; }

    XplComponent& xpl_;
    AppShell& shell_;
    StartupOptions options_;
    QString failure_;
};

// The tray tip for a caption: its first 64 characters.
QString trayTip(const QString& caption);
