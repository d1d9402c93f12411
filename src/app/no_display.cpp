#include "app/no_display.h"

#include "app/console.h"

#include <unistd.h>
#include <QList>
#include <QMessageLogContext>

namespace {

constexpr int kCannotRun = 1;

struct HeldMessage {
    QtMsgType type;
    QByteArray category;
    QString text;
};

QtMessageHandler previousHandler = nullptr;
QList<HeldMessage> held;

bool isPlatformCategory(const char* category) {
    return category != nullptr && qstrncmp(category, "qt.qpa", 6) == 0;
}

void holdPlatformMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg) {
        // Qt would abort next. Its first platform message says what failed
        // ("could not connect to display :9").
        writeStderr(noDisplayMessage(held.isEmpty()
                                         ? QStringLiteral("the window system does not answer")
                                         : held.first().text));
        ::_exit(kCannotRun);
    }
    if (isPlatformCategory(context.category)) {
        held.append({type, context.category, text});
        return;
    }
    previousHandler(type, context, text);
}

}  // namespace

QString noDisplayMessage(const QString& reason) {
    return u"wedgecast: no display to show the window on (" + reason +
           u"); run 'wedgecast --headless' to read records from standard input instead\n";
}

NoDisplayGuard::NoDisplayGuard() {
    previousHandler = qInstallMessageHandler(holdPlatformMessages);
}

NoDisplayGuard::~NoDisplayGuard() {
    qInstallMessageHandler(previousHandler);
    for (const HeldMessage& message : std::as_const(held)) {
        const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
        previousHandler(message.type, context, message.text);
    }
    held.clear();
}
