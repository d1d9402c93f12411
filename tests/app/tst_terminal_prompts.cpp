// The "New Product" question of a headless run at a terminal, with the line
// reader on a real pipe: the next line written after the question answers
// it; lines before and after it stay records.
#include "app/line_reader.h"
#include "app/terminal_prompts.h"

#include <unistd.h>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cstdio>

class TestTerminalPrompts : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void nextLineAnswers_data();
    void nextLineAnswers();
};

void TestTerminalPrompts::nextLineAnswers_data() {
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<QByteArray>("typedLater");  // written once the question waits
    QTest::addColumn<bool>("endInput");          // then the input ends
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QStringList>("records");

    QTest::newRow("answer, then a record")
        << true << QByteArray("Blue Widget \nafter\n") << false << "Blue Widget "
        << QStringList{"before", "typed ahead", "after"};
    QTest::newRow("empty line: empty answer") << true << QByteArray("\nafter\n") << false << ""
                                              << QStringList{"before", "typed ahead", "after"};
    QTest::newRow("end of input while asking")
        << true << QByteArray() << true << "" << QStringList{"before", "typed ahead"};
    QTest::newRow("no terminal: nothing asked")
        << false << QByteArray("Blue Widget\n") << false << ""
        << QStringList{"before", "typed ahead", "Blue Widget"};
}

void TestTerminalPrompts::nextLineAnswers() {
    QFETCH(bool, terminal);
    QFETCH(QByteArray, typedLater);
    QFETCH(bool, endInput);
    QFETCH(QString, answer);
    QFETCH(QStringList, records);

    int fds[2];
    QVERIFY(::pipe(fds) == 0);
    std::FILE* shown = std::tmpfile();
    QVERIFY(shown != nullptr);
    {
        LineReader reader(fds[0]);
        QStringList read;
        connect(&reader, &LineReader::lineRead, this, [&read](const QString& l) { read << l; });
        QSignalSpy finished(&reader, &LineReader::finished);
        TerminalPrompts prompts(terminal, shown);
        prompts.attach(&reader);

        QVERIFY(::write(fds[1], "before\n", 7) == 7);
        QTRY_COMPARE(read, QStringList{"before"});
        // Typed before the question shows, not yet read: still a record.
        QVERIFY(::write(fds[1], "typed ahead\n", 12) == 12);
        // A timer of this row's own, so a failed row leaves nothing behind to fire.
        QTimer later;
        later.setSingleShot(true);
        connect(&later, &QTimer::timeout, this, [&] {
            QVERIFY(::write(fds[1], typedLater.constData(), typedLater.size()) ==
                    typedLater.size());
            if (endInput) {
                ::close(fds[1]);
                fds[1] = -1;
            }
        });
        later.start(50);
        QCOMPARE(prompts.inputBox(QStringLiteral("Product:"), QStringLiteral("New Product"), {}),
                 answer);
        QTRY_COMPARE(read, records);
        QCOMPARE(finished.count(), endInput ? 1 : 0);
    }
    std::rewind(shown);
    char text[256] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, shown);
    std::fclose(shown);
    QCOMPARE(QByteArray(text, qsizetype(n)),
             terminal ? QByteArray("wedgecast: New Product: Product: ") : QByteArray());
    ::close(fds[0]);
    if (fds[1] >= 0) {
        ::close(fds[1]);
    }
}

QTEST_GUILESS_MAIN(TestTerminalPrompts)
#include "tst_terminal_prompts.moc"
