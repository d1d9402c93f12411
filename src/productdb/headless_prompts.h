// The product prompts of a run without a display: nobody can type a
// description, so the input box is answered with the empty text, and failure
// messages go to standard error.
#pragma once

#include "productdb/product_prompts.h"

#include <cstdio>

class HeadlessPrompts : public ProductPrompts {
  public:
    // `errors` receives the failure messages; standard error unless a test
    // passes its own stream.
    explicit HeadlessPrompts(std::FILE* errors = stderr) : errors_(errors) {}

    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override;
    void messageBox(const QString& text, const QString& title) override;

  private:
    std::FILE* errors_;
};
