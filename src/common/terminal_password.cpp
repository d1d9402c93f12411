#include "common/terminal_password.h"

#include <termios.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>

namespace {

std::optional<QString> readLine() {
    QByteArray line;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        line += buffer;
        if (line.endsWith('\n')) {
            break;
        }
    }
    if (line.isEmpty()) {
        return std::nullopt;
    }
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return QString::fromUtf8(line);
}

std::optional<QString> readHidden(const QString& prompt) {
    std::fprintf(stderr, "%s", qPrintable(prompt));
    std::fflush(stderr);
    termios saved{};
    const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::optional<QString> line = readLine();
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    }
    std::fprintf(stderr, "\n");
    return line;
}

}  // namespace

std::optional<QString> readPassword(const QString& prompt, PasswordPrompt mode, QString* error) {
    if (isatty(STDIN_FILENO) == 0) {
        std::optional<QString> line = readLine();
        if (!line) {
            *error = QStringLiteral("no password on standard input");
        }
        return line;
    }
    std::optional<QString> first = readHidden(prompt);
    if (!first) {
        *error = QStringLiteral("no password entered");
        return std::nullopt;
    }
    if (mode == PasswordPrompt::Confirmed) {
        const std::optional<QString> second = readHidden(QStringLiteral("Again: "));
        if (second != first) {
            *error = QStringLiteral("the two passwords differ");
            return std::nullopt;
        }
    }
    return first;
}
