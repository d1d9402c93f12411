// Writing the program's own lines to standard output and standard error.
#pragma once

#include <QString>

void writeStdout(const QString& text);
void writeStderr(const QString& text);
