// "source.cfg": the one-line file that keeps the program's xPL identifier
// between runs.
#pragma once

#include <QString>
#include <optional>

namespace SourceFile {

inline constexpr char kFileName[] = "source.cfg";

// The first field of `content`: leading spaces skipped, up to the first comma
// or line end; a field that starts with a double quote runs to the closing
// quote and loses its quotes.
QString firstField(const QString& content);

// The first field of the file at `path`, or nothing when it is missing or
// cannot be read.
std::optional<QString> read(const QString& path);

// Replaces the file's content with `identifier` and CR LF, atomically, so a
// crash never leaves it empty. On failure returns false and sets `error`.
bool write(const QString& path, const QString& identifier, QString* error);

}  // namespace SourceFile
