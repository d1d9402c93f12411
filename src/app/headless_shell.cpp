#include "app/headless_shell.h"

QString HeadlessShell::reportLine(const FinishedScan& scan) {
    QString lines = scan.body;
    if (lines.endsWith(u'\n')) {
        lines.chop(1);
    }
    return (scan.sent ? QStringLiteral("sent ") : QStringLiteral("NOT sent ")) +
           lines.replace(u'\n', QStringLiteral("; ")) + u'\n';
}
