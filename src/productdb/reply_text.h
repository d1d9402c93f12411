// How the bytes of a product database reply become text: by the charset of
// its Content-Type, else UTF-8 when they are valid UTF-8, else Windows-1252.
#pragma once

#include <QByteArray>
#include <QString>

namespace ReplyText {

// The charset parameter of a Content-Type value, without quotes; empty when none.
QByteArray charsetOf(const QByteArray& contentType);

enum Extent {
    Whole,  // the complete body: an unfinished character at its end is invalid
    Cut,    // the start of a body: a character cut off at the end is dropped
};

QString decode(const QByteArray& bytes, const QByteArray& contentType, Extent extent = Whole);

}  // namespace ReplyText
