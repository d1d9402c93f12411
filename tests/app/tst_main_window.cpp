// The window as a person meets it, on the offscreen platform: layout, the
// hidden input section, Enter, the tray mapping, minimise and close.
#include "app/main_window.h"
#include "app/program.h"
#include "scan/scan_handler.h"
#include "support/cuecat_encoder.h"
#include "support/recording_xpl.h"

#include <QAction>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>

namespace {

// A tooltip is shown as rich text; the window gives it the value as plain text.
QString plainToolTip(const QLabel* label) {
    return QTextDocumentFragment::fromHtml(label->toolTip()).toPlainText();
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init();
    void cleanup();
    void fixedClientArea();
    void labels_data();
    void labels();
    void inputSectionIsHiddenButFocused();
    void tabMovesBetweenFieldAndButton();
    void enterInFieldHandlesTheScan();
    void productTextIsPlain();
    void valuesFitOrEndInEllipsis_data();
    void valuesFitOrEndInEllipsis();
    void trayActivation_data();
    void trayActivation();
    void rightClickOpensTrayMenu();
    void minimiseHides_data();
    void minimiseHides();
    void closeAndExitUnload_data();
    void closeAndExitUnload();
    void startupAndRenameRetitleWindowAndTray();

  private:
    void showActive() {
        window_->show();
        QApplication::setActiveWindow(window_.get());
        QVERIFY(QTest::qWaitForWindowActive(window_.get()));
    }

    std::unique_ptr<xPL_Template> window_;
};

void TestMainWindow::init() {
    window_ = std::make_unique<xPL_Template>();
}

void TestMainWindow::cleanup() {
    window_.reset();
}

void TestMainWindow::fixedClientArea() {
    QCOMPARE(window_->size(), QSize(191, 226));
    QCOMPARE(window_->minimumSize(), window_->maximumSize());
    QCOMPARE(window_->windowTitle(), QStringLiteral("zOV Ivazezer"));
    const Qt::WindowFlags flags = window_->windowFlags();
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QCOMPARE(window_->windowIcon().pixmap(16, 16).size(), QSize(16, 16));
}

void TestMainWindow::labels_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("caption");
    QTest::newRow("Label2") << "Label2" << QRect(0, 0, 129, 25) << "Barcode Type:";
    QTest::newRow("lbl1") << "lbl1" << QRect(8, 24, 177, 25) << "";
    QTest::newRow("Label3") << "Label3" << QRect(0, 56, 129, 25) << "Barcode Data:";
    QTest::newRow("lbl2") << "lbl2" << QRect(8, 80, 177, 25) << "";
    QTest::newRow("Label4") << "Label4" << QRect(0, 112, 129, 25) << "CueCat Serial:";
    QTest::newRow("lbl3") << "lbl3" << QRect(8, 136, 177, 25) << "";
    QTest::newRow("Label5") << "Label5" << QRect(0, 168, 129, 25) << "Product:";
    QTest::newRow("lbl4") << "lbl4" << QRect(0, 192, 185, 25) << "";
}

void TestMainWindow::labels() {
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    auto* label = window_->findChild<QLabel*>(name);
    QVERIFY(label != nullptr);
    QCOMPARE(label->geometry(), geometry);
    QCOMPARE(label->text(), caption);
    QCOMPARE(QFontInfo(label->font()).family(), QStringLiteral("DejaVu Sans Condensed"));
    QCOMPARE(label->font().pixelSize(), 16);
    QVERIFY(!label->font().bold());
    QCOMPARE(label->focusPolicy(), Qt::NoFocus);
}

void TestMainWindow::inputSectionIsHiddenButFocused() {
    showActive();
    const QRect client = window_->rect();
    for (QWidget* w : std::initializer_list<QWidget*>{window_->Label1, window_->txtCatInput,
                                                      window_->cmdDecode}) {
        QVERIFY2(!client.intersects(w->geometry()), qPrintable(w->objectName()));
        QVERIFY(w->isVisible());
        QVERIFY(w->visibleRegion().isEmpty());
    }
    QCOMPARE(window_->Label1->text(), QStringLiteral("CueCat Input (Hidden  from User)"));
    QVERIFY(window_->Label1->font().bold());
    QCOMPARE(window_->cmdDecode->text(), QStringLiteral("Decode"));
    QCOMPARE(window_->txtCatInput->geometry(), QRect(232, 32, 225, 19));
    QCOMPARE(window_->cmdDecode->geometry(), QRect(232, 56, 89, 25));
    QCOMPARE(QApplication::focusWidget(), window_->txtCatInput);
}

void TestMainWindow::tabMovesBetweenFieldAndButton() {
    showActive();
    QTest::keyClick(window_->txtCatInput, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window_->cmdDecode);
    // Keys typed while the button has the focus are lost, as with any button.
    QTest::keyClicks(window_->cmdDecode, QStringLiteral("abc"));
    QTest::keyClick(window_->cmdDecode, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), window_->txtCatInput);
    QCOMPARE(window_->txtCatInput->text(), QString());
}

void TestMainWindow::enterInFieldHandlesTheScan() {
    showActive();
    RecordingXpl xpl;
    ScanHandler handler(*window_, xpl);
    connect(window_.get(), &xPL_Template::decodeClicked, &handler, &ScanHandler::cmdDecode_Click);

    const QString record = encodeCueCatRecord("000000004711081502", "E13", "4006381333931");
    QTest::keyClicks(window_->txtCatInput, record);
    QTest::keyClick(window_->txtCatInput, Qt::Key_Return);

    QCOMPARE(xpl.sent.size(), 1);
    QCOMPARE(xpl.sent[0].body, QStringLiteral("barcode=4006381333931\nsymbol=E13\n"));
    QCOMPARE(window_->lbl1->text(), QStringLiteral("E13"));
    QCOMPARE(window_->lbl2->text(), QStringLiteral("4006381333931"));
    QCOMPARE(window_->lbl3->text(), QStringLiteral("000000004711081502"));
    QCOMPARE(window_->txtCatInput->text(), QString());
    QCOMPARE(QApplication::focusWidget(), window_->txtCatInput);

    // Enter on an empty field does nothing.
    QTest::keyClick(window_->txtCatInput, Qt::Key_Return);
    QCOMPARE(xpl.sent.size(), 1);
}

void TestMainWindow::productTextIsPlain() {
    window_->showProduct(QStringLiteral("<b>Tea</b> & <i>milk</i>"));
    QCOMPARE(window_->lbl4->textFormat(), Qt::PlainText);
    window_->showBarcode(QString(100000, u'7'));
    QCOMPARE(plainToolTip(window_->lbl2), QString(1000, u'7'));
}

void TestMainWindow::valuesFitOrEndInEllipsis_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("fits");
    QTest::newRow("18-digit serial") << "lbl3"
                                     << "000000004711081502" << true;
    QTest::newRow("widest digits serial") << "lbl3"
                                          << "888888888888888888" << true;
    QTest::newRow("13-digit barcode") << "lbl2"
                                      << "4006381333931" << true;
    QTest::newRow("short product") << "lbl4"
                                   << "Tea, green" << true;
    QTest::newRow("long product") << "lbl4"
                                  << "Faber-Castell Grip 2001 pencil, B, <triangular> & grey"
                                  << false;
}

void TestMainWindow::valuesFitOrEndInEllipsis() {
    QFETCH(QString, label);
    QFETCH(QString, value);
    QFETCH(bool, fits);
    window_->showSerial(value);
    window_->showBarcode(value);
    window_->showProduct(value);
    const QLabel* shown = window_->findChild<QLabel*>(label);
    const int room = shown->contentsRect().width();
    QVERIFY2(shown->fontMetrics().horizontalAdvance(shown->text()) <= room,
             qPrintable(shown->text()));
    if (fits) {
        QCOMPARE(shown->text(), value);
        QCOMPARE(shown->toolTip(), QString());
    } else {
        QVERIFY2(shown->text().endsWith(QChar(0x2026)), qPrintable(shown->text()));
        QVERIFY(value.startsWith(shown->text().chopped(1)));
        QCOMPARE(plainToolTip(shown), value);
    }
}

void TestMainWindow::trayActivation_data() {
    QTest::addColumn<QList<int>>("reasons");
    QTest::addColumn<bool>("restored");
    QTest::newRow("left click") << QList<int>{QSystemTrayIcon::Trigger} << true;
    QTest::newRow("double click") << QList<int>{QSystemTrayIcon::Trigger,
                                                QSystemTrayIcon::DoubleClick,
                                                QSystemTrayIcon::Trigger}
                                  << true;
    QTest::newRow("middle click") << QList<int>{QSystemTrayIcon::MiddleClick} << false;
    QTest::newRow("unknown") << QList<int>{QSystemTrayIcon::Unknown} << false;
}

void TestMainWindow::trayActivation() {
    QFETCH(QList<int>, reasons);
    QFETCH(bool, restored);
    showActive();
    window_->setWindowState(Qt::WindowMinimized);
    QVERIFY(!window_->isVisible());
    for (const int reason : reasons) {
        window_->onTrayActivated(static_cast<QSystemTrayIcon::ActivationReason>(reason));
    }
    QCOMPARE(window_->isVisible(), restored);
    QCOMPARE(window_->isMinimized(), !restored);
    QVERIFY(!window_->trayMenu()->isVisible());
}

void TestMainWindow::rightClickOpensTrayMenu() {
    showActive();
    window_->onTrayActivated(QSystemTrayIcon::Context);
    QTRY_VERIFY(window_->trayMenu()->isVisible());
    const QList<QAction*> items = window_->trayMenu()->actions();
    QCOMPARE(items.size(), 2);
    QCOMPARE(items[1]->text(), QStringLiteral("&Exit"));
    window_->trayMenu()->close();

    // Restore from the menu brings a hidden window back.
    window_->setWindowState(Qt::WindowMinimized);
    QVERIFY(!window_->isVisible());
    window_->restoreAction()->trigger();
    QVERIFY(window_->isVisible());
    QVERIFY(!window_->isMinimized());
}

void TestMainWindow::minimiseHides_data() {
    QTest::addColumn<bool>("iconWanted");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("no tray icon (/hide)") << false << true;
    // This platform has no tray: a hidden window could never come back.
    QTest::newRow("icon but no tray to show it") << true << false;
}

void TestMainWindow::minimiseHides() {
    QFETCH(bool, iconWanted);
    QFETCH(bool, hidden);
    if (iconWanted) {
        window_->trayAdd(QStringLiteral("tip"));
    }
    showActive();
    window_->setWindowState(Qt::WindowMinimized);
    QCOMPARE(window_->isVisible(), !hidden);
    QVERIFY(window_->isMinimized());
    window_->mPopRestore_Click();
    QVERIFY(window_->isVisible());
    QVERIFY(!window_->isMinimized());
}

void TestMainWindow::closeAndExitUnload_data() {
    QTest::addColumn<bool>("viaExit");
    QTest::newRow("close button") << false;
    QTest::newRow("Exit item") << true;
}

void TestMainWindow::closeAndExitUnload() {
    QFETCH(bool, viaExit);
    showActive();
    window_->trayAdd(QStringLiteral("tip"));
    QSignalSpy unloading(window_.get(), &xPL_Template::unloading);
    connect(window_.get(), &xPL_Template::unloading, window_.get(), &xPL_Template::trayDelete);
    if (viaExit) {
        window_->mPopExit_Click();
    } else {
        window_->close();
    }
    QCOMPARE(unloading.size(), 1);
    QVERIFY(!window_->isVisible());
    QVERIFY(!window_->trayIconAdded());
}

void TestMainWindow::startupAndRenameRetitleWindowAndTray() {
    QTemporaryDir dir;
    RecordingXpl xpl;
    StartupOptions options;
    options.configDir = dir.path();
    options.clock = [] { return QTime(8, 0, 0); };
    Program program(xpl, *window_, options);
    QVERIFY(program.Form_Load());
    QVERIFY(window_->isVisible());
    QCOMPARE(window_->windowTitle(), QStringLiteral("CueCat  ORVEN-SKANDO.testhost080000"));
    QCOMPARE(window_->restoreAction()->text(), QStringLiteral("ORVEN-SKANDO.testhost080000"));
    QVERIFY(window_->trayIconAdded());
    QCOMPARE(window_->trayIconTip(), window_->windowTitle());

    program.xPLSys_SourceChanged(QStringLiteral("orven-skando.very-long-name16"));
    QCOMPARE(window_->windowTitle(), QStringLiteral("CueCat  orven-skando.very-long-name16"));
    QCOMPARE(window_->restoreAction()->text(), QStringLiteral("orven-skando.very-long-name16"));
    QVERIFY(window_->trayIconAdded());
    QCOMPARE(window_->trayIconTip(), window_->windowTitle());
}

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
