#include "app/terminal_prompts.h"

#include "app/line_reader.h"

#include <QEventLoop>

QString TerminalPrompts::inputBox(const QString& prompt, const QString& title,
                                  const QString& defaultText) {
    if (!terminal_ || reader_ == nullptr) {
        return HeadlessPrompts::inputBox(prompt, title, defaultText);
    }
    reader_->divertNextLine();
    if (reader_->atEnd()) {
        return {};  // nobody left to answer
    }
    // The window's box, in one line: its title, then its prompt.
    const QByteArray question = (u"wedgecast: " + title + u": " + prompt + u' ').toUtf8();
    std::fwrite(question.constData(), 1, static_cast<std::size_t>(question.size()), out_);
    std::fflush(out_);

    // Waits as a modal box does: the event loop runs on (scans from readers
    // queue, a stop request ends the wait), and the answer is the next line.
    QEventLoop loop;
    QString answer;
    QObject::connect(reader_, &LineReader::answerRead, &loop, [&](const QString& line) {
        answer = line;
        loop.quit();
    });
    QObject::connect(reader_, &LineReader::finished, &loop, &QEventLoop::quit);
    QObject::connect(reader_, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    if (reader_ != nullptr) {
        reader_->cancelDivert();
    }
    return answer;
}
