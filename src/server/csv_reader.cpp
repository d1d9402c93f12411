#include "server/csv_reader.h"

#include <QIODevice>

CsvReader::CsvReader(QIODevice& in, Dialect dialect) : in_(in), dialect_(dialect) {}

QByteArray CsvReader::readLine(bool& tooLong) {
    tooLong = false;
    if (in_.atEnd()) {
        return {};
    }
    QByteArray line = in_.readLine(kMaxRecordBytes + 1);
    if (line.isNull()) {
        return {};
    }
    ++lineNumber_;
    if (!line.endsWith('\n') && !in_.atEnd()) {
        tooLong = true;
        while (!in_.atEnd()) {
            const QByteArray rest = in_.readLine(kMaxRecordBytes + 1);
            if (rest.isEmpty() || rest.endsWith('\n')) {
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
    return line;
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
        return Result::TooLong;
    }
    if (dialect_ == Dialect::Tab || !line.contains('"')) {
        splitUnquoted(line, fields);
        return Result::Record;
    }
    // RFC 4180: a quoted field may hold separators, doubled quotes and line breaks.
    QByteArray field;
    bool quoted = false;
    qsizetype recordBytes = line.size();
    qsizetype i = 0;
    for (;;) {
        if (i >= line.size()) {
            if (!quoted) {
                fields.append(field);
                return Result::Record;
            }
            line = readLine(tooLong);
            if (line.isNull()) {  // unterminated quote: take what there is
                fields.append(field);
                return Result::Record;
            }
            recordBytes += line.size() + 1;
            if (tooLong || recordBytes > kMaxRecordBytes) {
                return Result::TooLong;
            }
            field += '\n';
            i = 0;
            continue;
        }
        const char c = line[i++];
        if (quoted) {
            if (c == '"') {
                if (i < line.size() && line[i] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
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
