// The product prompts of a run without a display. When standard input is a
// terminal, somebody can answer: the "New Product" question is asked there
// and the next line typed is the answer. Otherwise (a pipe, a file) records
// keep coming and the question gets the empty answer, as without a terminal.
// Failure messages go to standard error either way.
#pragma once

#include "productdb/headless_prompts.h"

#include <QPointer>
#include <cstdio>

class LineReader;

class TerminalPrompts : public HeadlessPrompts {
  public:
    // `terminal`: standard input is a terminal. `out` shows the question.
    explicit TerminalPrompts(bool terminal, std::FILE* out = stderr)
        : HeadlessPrompts(out), terminal_(terminal), out_(out) {}

    // The reader of standard input, whose next line answers a question.
    void attach(LineReader* reader) { reader_ = reader; }

    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override;

  private:
    bool terminal_;
    std::FILE* out_;
    QPointer<LineReader> reader_;
};
