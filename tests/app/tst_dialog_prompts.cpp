// The product client's dialogs as real modal dialogs, answered as a person would.
#include "app/dialog_prompts.h"

#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

namespace {

// Runs `answer` on the modal dialog once it is up.
template <typename Dialog, typename Answer>
void whenShown(Answer answer) {
    QTimer::singleShot(0, [answer] {
        QTRY_VERIFY(qobject_cast<Dialog*>(QApplication::activeModalWidget()) != nullptr);
        answer(qobject_cast<Dialog*>(QApplication::activeModalWidget()));
    });
}

}  // namespace

class TestDialogPrompts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void inputBox_data();
    void inputBox();
    void messageBoxIsCriticalWithOneButton();
};

void TestDialogPrompts::inputBox_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("answer");
    QTest::newRow("OK with text kept as typed") << "  Green tea " << true << "  Green tea ";
    QTest::newRow("OK on empty field") << "" << true << "";
    QTest::newRow("Cancel") << "ignored" << false << "";
}

void TestDialogPrompts::inputBox() {
    QFETCH(QString, typed);
    QFETCH(bool, ok);
    QFETCH(QString, answer);
    QWidget parent;
    DialogPrompts prompts(&parent);
    QString title, label;
    whenShown<QInputDialog>([&](QInputDialog* dialog) {
        title = dialog->windowTitle();
        label = dialog->labelText();
        dialog->setTextValue(typed);
        ok ? dialog->accept() : dialog->reject();
    });
    QCOMPARE(prompts.inputBox(QStringLiteral("Product:"), QStringLiteral("New Product"), QString()),
             answer);
    QCOMPARE(title, QStringLiteral("New Product"));
    QCOMPARE(label, QStringLiteral("Product:"));
}

void TestDialogPrompts::messageBoxIsCriticalWithOneButton() {
    QWidget parent;
    DialogPrompts prompts(&parent);
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title, text;
    qsizetype buttons = 0;
    whenShown<QMessageBox>([&](QMessageBox* box) {
        icon = box->icon();
        title = box->windowTitle();
        text = box->text();
        buttons = box->buttons().size();
        box->accept();
    });
    prompts.messageBox(QStringLiteral("Sorry, failed to add to database (db:1)!"),
                       QStringLiteral("Failed"));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(title, QStringLiteral("Failed"));
    QCOMPARE(text, QStringLiteral("Sorry, failed to add to database (db:1)!"));
    QCOMPARE(buttons, 1);
}

QTEST_MAIN(TestDialogPrompts)
#include "tst_dialog_prompts.moc"
