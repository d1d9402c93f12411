#include "app/dialog_prompts.h"

#include <QInputDialog>
#include <QMessageBox>

QString DialogPrompts::inputBox(const QString& prompt, const QString& title,
                                const QString& defaultText) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(parent_, title, prompt, QLineEdit::Normal, defaultText, &ok);
    return ok ? text : QString();
}

void DialogPrompts::messageBox(const QString& text, const QString& title) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent_);
    box.exec();
}
