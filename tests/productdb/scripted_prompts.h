// Product prompts for tests: records every dialog in order and answers the
// input box from a script, optionally doing something while it is "open".
#pragma once

#include "productdb/product_prompts.h"

#include <QStringList>
#include <functional>

struct ScriptedPrompts : ProductPrompts {
    QStringList shown;    // "input <prompt>|<title>|<default>" or "message <title>|<text>"
    QStringList answers;  // one per input box, in order; the empty text when none is left
    std::function<void()> whileOpen;  // runs while the next input box is open

    QString inputBox(const QString& prompt, const QString& title,
                     const QString& defaultText) override {
        shown << u"input " + prompt + u'|' + title + u'|' + defaultText;
        if (const auto act = std::exchange(whileOpen, nullptr)) {
            act();
        }
        return answers.isEmpty() ? QString() : answers.takeFirst();
    }

    void messageBox(const QString& text, const QString& title) override {
        shown << u"message " + title + u'|' + text;
    }
};
