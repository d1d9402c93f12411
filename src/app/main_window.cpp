#include "app/main_window.h"

#include "app/app_icon.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTextDocument>

namespace {

// Layout in pixels (twips / 15 at 96 dpi).
constexpr int kClientWidth = 191;
constexpr int kClientHeight = 226;
// DejaVu Sans Condensed (fonts-dejavu-extra) at 16 pixels shows a reader's
// 18-digit serial whole in its 177-pixel label. Pixels, not points: the
// layout is in pixels, whatever the screen's dots per inch.
constexpr int kLabelPixels = 16;
constexpr double kInputPoints = 8.25;
// A label shows at most this much of a value; the scan itself keeps it whole.
constexpr qsizetype kMaxShown = 1000;

QFont sansSerif(double points, bool bold = false) {
    // Not on Linux: Qt falls back to the desktop's sans-serif face at the same size.
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

QFont labelFont() {
    QFont font(QStringLiteral("DejaVu Sans Condensed"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(kLabelPixels);
    return font;
}

QLabel* makeLabel(QWidget* parent, const char* name, const QString& caption, QRect geometry) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(QLatin1StringView(name));
    label->setGeometry(geometry);
    label->setFont(labelFont());
    label->setTextFormat(Qt::PlainText);  // a product name is text, never markup
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setAutoFillBackground(true);
    return label;
}

// A value too wide for its fixed label ends in an ellipsis and shows whole
// as the label's tooltip.
void showValue(QLabel* label, const QString& text) {
    const QString value = text.left(kMaxShown);
    const QString fitted =
        label->fontMetrics().elidedText(value, Qt::ElideRight, label->contentsRect().width());
    label->setText(fitted);
    label->setToolTip(fitted == value ? QString() : Qt::convertFromPlainText(value));
}

bool platformHasTray() {
    // The offscreen and minimal platforms have none and only warn if asked.
    const QString platform = QGuiApplication::platformName();
    return platform != u"offscreen" && platform != u"minimal";
}

}  // namespace

xPL_Template::xPL_Template(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("xPL_Template"));
    setWindowTitle(QStringLiteral("zOV Ivazezer"));
    setFixedSize(kClientWidth, kClientHeight);
    setWindowIcon(appIcon());

    createLabels();
    createInputSection();
    createTrayMenu();
}

xPL_Template::~xPL_Template() = default;

void xPL_Template::createLabels() {
    Label2 = makeLabel(this, "Label2", QStringLiteral("Barcode Type:"), {0, 0, 129, 25});
    lbl1 = makeLabel(this, "lbl1", QString(), {8, 24, 177, 25});
    Label3 = makeLabel(this, "Label3", QStringLiteral("Barcode Data:"), {0, 56, 129, 25});
    lbl2 = makeLabel(this, "lbl2", QString(), {8, 80, 177, 25});
    Label4 = makeLabel(this, "Label4", QStringLiteral("CueCat Serial:"), {0, 112, 129, 25});
    lbl3 = makeLabel(this, "lbl3", QString(), {8, 136, 177, 25});
    Label5 = makeLabel(this, "Label5", QStringLiteral("Product:"), {0, 168, 129, 25});
    lbl4 = makeLabel(this, "lbl4", QString(), {0, 192, 185, 25});
}

void xPL_Template::createInputSection() {
    // Right of the client area: never seen, yet focusable, so the reader's
    // keystrokes land in the field.
    Label1 = new QLabel(QStringLiteral("CueCat Input (Hidden  from User)"), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(232, 16, 225, 17);
    Label1->setFont(sansSerif(kInputPoints, true));

    txtCatInput = new QLineEdit(this);
    txtCatInput->setObjectName(QStringLiteral("txtCatInput"));
    txtCatInput->setGeometry(232, 32, 225, 19);
    txtCatInput->setFont(sansSerif(kInputPoints));
    txtCatInput->setMaxLength(std::numeric_limits<int>::max());

    cmdDecode = new QPushButton(QStringLiteral("Decode"), this);
    cmdDecode->setObjectName(QStringLiteral("cmdDecode"));
    cmdDecode->setGeometry(232, 56, 89, 25);
    cmdDecode->setFont(sansSerif(kInputPoints));
    cmdDecode->setDefault(true);

    setTabOrder(txtCatInput, cmdDecode);
    txtCatInput->setFocus();

    // A plain widget has no default-button handling: Enter in the field presses the button.
    connect(txtCatInput, &QLineEdit::returnPressed, cmdDecode, &QPushButton::click);
    connect(cmdDecode, &QPushButton::clicked, this, &xPL_Template::decodeClicked);
}

void xPL_Template::createTrayMenu() {
    mPopupSys = new QMenu(QStringLiteral("&SysTray"), this);
    mPopupSys->setObjectName(QStringLiteral("mPopupSys"));
    mPopRestore = mPopupSys->addAction(QStringLiteral("&Restore"));
    mPopRestore->setObjectName(QStringLiteral("mPopRestore"));
    mPopExit = mPopupSys->addAction(QStringLiteral("&Exit"));
    mPopExit->setObjectName(QStringLiteral("mPopExit"));
    connect(mPopRestore, &QAction::triggered, this, &xPL_Template::mPopRestore_Click);
    connect(mPopExit, &QAction::triggered, this, &xPL_Template::mPopExit_Click);

    if (platformHasTray()) {
        // Made even when no tray is running yet: the icon docks once one starts.
        trayIcon_ = new QSystemTrayIcon(windowIcon(), this);
        connect(trayIcon_, &QSystemTrayIcon::activated, this, &xPL_Template::onTrayActivated);
    }
}

QString xPL_Template::inputText() const {
    return txtCatInput->text();
}

void xPL_Template::clearInput() {
    txtCatInput->clear();
    txtCatInput->setFocus();
}

void xPL_Template::showSymbology(const QString& text) {
    showValue(lbl1, text);
}
void xPL_Template::showBarcode(const QString& text) {
    showValue(lbl2, text);
}
void xPL_Template::showSerial(const QString& text) {
    showValue(lbl3, text);
}
void xPL_Template::showProduct(const QString& text) {
    showValue(lbl4, text);
}

void xPL_Template::setCaption(const QString& caption) {
    setWindowTitle(caption);
}
QString xPL_Template::caption() const {
    return windowTitle();
}

void xPL_Template::setRestoreCaption(const QString& text) {
    // An ampersand in an identifier is text, not an access key.
    mPopRestore->setText(QString(text).replace(u'&', QStringLiteral("&&")));
}

void xPL_Template::showWindow() {
    show();
    repaint();
}

void xPL_Template::trayAdd(const QString& tip) {
    trayTip_ = tip;
    trayAdded_ = true;
    if (trayIcon_ != nullptr) {
        trayIcon_->setToolTip(tip);
        trayIcon_->show();
    }
}

void xPL_Template::trayDelete() {
    trayAdded_ = false;
    if (trayIcon_ != nullptr) {
        trayIcon_->hide();
    }
}

void xPL_Template::trayNotify(const QString& message) {
    if (trayIcon_ != nullptr && trayAdded_) {
        trayIcon_->showMessage(windowTitle(), message, QSystemTrayIcon::Information);
    }
}

void xPL_Template::onTrayActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
        case QSystemTrayIcon::DoubleClick:
            restoreWindow();
            break;
        case QSystemTrayIcon::Context:
            raise();
            activateWindow();
            mPopupSys->popup(QCursor::pos());
            break;
        default:
            break;
    }
}

void xPL_Template::mPopRestore_Click() {
    restoreWindow();
}

void xPL_Template::mPopExit_Click() {
    close();
}

void xPL_Template::restoreWindow() {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void xPL_Template::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) {
        Form_Resize();
    }
}

void xPL_Template::Form_Resize() {
    // Minimised, the window lives in the tray only. When its icon is wanted
    // but no tray runs to show it, hiding would lose the window: it stays
    // minimised. Asked at each minimise, since a tray may come or go.
    if (isMinimized()) {
        if (!trayAdded_ || trayIsShown()) {
            hide();
        }
        return;
    }
    show();
}

bool xPL_Template::trayIsShown() const {
    return trayIcon_ != nullptr && QSystemTrayIcon::isSystemTrayAvailable();
}

void xPL_Template::closeEvent(QCloseEvent* event) {
    event->accept();
    Q_EMIT unloading();
}
