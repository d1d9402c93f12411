// The program's one window: four caption labels with the last scan's values
// beneath them, and, outside the visible client area, the input field that
// catches the reader's keystrokes and the button its Enter presses. It also
// owns the tray icon and its menu, and turns minimising into hiding where a
// tray shows the icon.
#pragma once

#include "app/app_shell.h"
#include "scan/scan_view.h"

#include <QSystemTrayIcon>
#include <QWidget>

class QAction;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;

class xPL_Template : public QWidget, public ScanView, public AppShell {
    Q_OBJECT

  public:
    explicit xPL_Template(QWidget* parent = nullptr);
    ~xPL_Template() override;

    // ScanView
    QString inputText() const override;
    void clearInput() override;
    void showSymbology(const QString& text) override;
    void showBarcode(const QString& text) override;
    void showSerial(const QString& text) override;
    void showProduct(const QString& text) override;

    // AppShell
    void setCaption(const QString& caption) override;
    QString caption() const override;
    void setRestoreCaption(const QString& text) override;
    void showWindow() override;
    void trayAdd(const QString& tip) override;
    void trayDelete() override;

    // A short message from the tray icon (a reader lost or back), shown only
    // while the icon is there.
    void trayNotify(const QString& message);

    // The tray icon's mouse activity.
    void onTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void mPopRestore_Click();
    void mPopExit_Click();

    // For tests and the end-to-end check: the tray icon as the program keeps it.
    bool trayIconAdded() const { return trayAdded_; }
    QString trayIconTip() const { return trayTip_; }
    QMenu* trayMenu() const { return mPopupSys; }
    QAction* restoreAction() const { return mPopRestore; }

    QLineEdit* txtCatInput = nullptr;
    QPushButton* cmdDecode = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* lbl1 = nullptr;
    QLabel* lbl2 = nullptr;
    QLabel* lbl3 = nullptr;
    QLabel* lbl4 = nullptr;

  Q_SIGNALS:
    // Enter in the input field (or a click of the hidden button).
    void decodeClicked();
    // The window is closing (close button or Exit): the program is to end.
    void unloading();

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

  private:
    void createLabels();
    void createInputSection();
    void createTrayMenu();
    void restoreWindow();
    void Form_Resize();
    bool trayIsShown() const;

    QMenu* mPopupSys = nullptr;
    QAction* mPopRestore = nullptr;
    QAction* mPopExit = nullptr;
    QSystemTrayIcon* trayIcon_ = nullptr;  // none on platforms without a tray
    bool trayAdded_ = false;
    QString trayTip_;
};
