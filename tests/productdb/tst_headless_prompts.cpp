// The prompts of a run without a display: no description, messages as text.
#include "productdb/headless_prompts.h"

#include <QTest>
#include <cstdio>

class TestHeadlessPrompts : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void inputBoxAnswersEmpty() {
        HeadlessPrompts prompts;
        QCOMPARE(prompts.inputBox(QStringLiteral("Product:"), QStringLiteral("New Product"),
                                  QStringLiteral("x")),
                 QString());
    }

    void messagesGoToTheErrorStream() {
        std::FILE* file = std::tmpfile();
        QVERIFY(file != nullptr);
        HeadlessPrompts prompts(file);
        prompts.messageBox(QStringLiteral("Sorry, failed to add to database (caf\u00e9:80\n)!"),
                           QStringLiteral("Failed"));
        prompts.messageBox(QStringLiteral("second"), QStringLiteral("Failed"));
        std::rewind(file);
        char buffer[256] = {};
        const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        QCOMPARE(QString::fromUtf8(buffer, static_cast<qsizetype>(n)),
                 QStringLiteral("wedgecast: Failed: Sorry, failed to add to database (caf\u00e9:80 "
                                ")!\nwedgecast: Failed: second\n"));
    }
};

QTEST_GUILESS_MAIN(TestHeadlessPrompts)
#include "tst_headless_prompts.moc"
