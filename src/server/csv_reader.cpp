#include "server/csv_reader.h"

#include <QIODevice>

CsvReader::CsvReader(QIODevice& in, Dialect dialect) : in_(in), dialect_(dialect) {}

QByteArray CsvReader::readLine(bool& tooLong) {
    tooLong = false;
    if (buffer_.isEmpty()) {
        buffer_.resize(kMaxRecordBytes + 2);  // once: a fresh buffer per line would cost a page map
    }
    const qint64 length = in_.readLine(buffer_.data(), buffer_.size());
    if (length <= 0) {
        return {};
    }
    ++lineNumber_;
    QByteArrayView line(buffer_.constData(), length);
    if (!line.endsWith('\n') && !in_.atEnd()) {
        // Skipped, but its quotes still tell whether a quoted field ends in it.
        tooLong = true;
        skippedQuotesOdd_ = line.count('"') % 2 != 0;
        while (!in_.atEnd()) {
            const qint64 rest = in_.readLine(buffer_.data(), buffer_.size());
            if (rest <= 0) {
                break;
            }
            const QByteArrayView chunk(buffer_.constData(), rest);
            skippedQuotesOdd_ ^= chunk.count('"') % 2 != 0;
            if (chunk.endsWith('\n')) {
                break;
            }
        }
        return QByteArray("");
    }
    if (line.endsWith('\n')) {
        line.chop(1);
    }
    if (line.endsWith('\r')) {
        line.chop(1);
    }
    return line.toByteArray();
}

void CsvReader::splitUnquoted(const QByteArray& line, QList<QByteArray>& fields) const {
    const char separator = dialect_ == Dialect::Tab ? '\t' : ',';
    qsizetype start = 0;
    for (;;) {
        const qsizetype end = line.indexOf(separator, start);
        if (end < 0) {
            fields.append(line.mid(start));
            return;
        }
        fields.append(line.mid(start, end - start));
        start = end + 1;
    }
}

CsvReader::Result CsvReader::next(QList<QByteArray>& fields) {
    fields.clear();
    bool tooLong = false;
    QByteArray line = readLine(tooLong);
    recordLine_ = lineNumber_;
    if (line.isNull()) {
        return Result::End;
    }
    if (tooLong) {
        // A quoted field left open in it goes on over the next lines.
        bool open = dialect_ == Dialect::Comma && skippedQuotesOdd_;
        while (open && !(line = readLine(tooLong)).isNull()) {
            open ^= tooLong ? skippedQuotesOdd_ : line.count('"') % 2 != 0;
        }
        return Result::TooLong;
    }
    if (dialect_ == Dialect::Tab || !line.contains('"')) {
        splitUnquoted(line, fields);
        return Result::Record;
    }
    // RFC 4180: a quoted field may hold separators, doubled quotes and line
    // breaks. A record that grows too long is read to its end and dropped.
    QByteArray field;
    bool quoted = false;
    bool overlong = false;
    qsizetype recordBytes = line.size();
    qsizetype i = 0;
    for (;;) {
        if (i >= line.size()) {
            if (quoted) {
                line = readLine(tooLong);
            }
            if (!quoted ||
                line.isNull()) {  // the end, or an unterminated quote at the end of input
                fields.append(field);
                if (overlong) {
                    fields.clear();
                    return Result::TooLong;
                }
                return Result::Record;
            }
            recordBytes += line.size() + 1;
            if (tooLong && skippedQuotesOdd_) {
                quoted = false;  // the field closed somewhere in the skipped line
            }
            overlong = overlong || tooLong || recordBytes > kMaxRecordBytes;
            if (overlong) {
                field.clear();
            } else {
                field += '\n';
            }
            i = 0;
            continue;
        }
        const char c = line[i++];
        if (quoted) {
            if (c != '"') {
                if (!overlong) {
                    field += c;
                }
            } else if (i < line.size() && line[i] == '"') {
                if (!overlong) {
                    field += '"';
                }
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.append(field);
            field.clear();
        } else {
            field += c;
        }
    }
}
