#include "app/headless_shell.h"

QString HeadlessShell::reportLine(const QString& body, bool sent) {
    QString lines = body;
    if (lines.endsWith(u'\n')) {
        lines.chop(1);
    }
    return (sent ? QStringLiteral("sent ") : QStringLiteral("NOT sent ")) +
           lines.replace(u'\n', QStringLiteral("; ")) + u'\n';
}
