// The product database client's dialogs as real modal dialogs of the window.
#pragma once

#include "productdb/product_prompts.h"

class QWidget;

class DialogPrompts : public ProductPrompts {
  public:
    explicit DialogPrompts(QWidget* parent) : parent_(parent) {}

    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override;
    void messageBox(const QString& text, const QString& title) override;

  private:
    QWidget* parent_;
};
