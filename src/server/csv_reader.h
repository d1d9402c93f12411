// Reads delimited text one record at a time, so files of any size pass
// through bounded memory: comma-separated with RFC 4180 quoting, or
// tab-separated without quoting (the Open Food Facts export).
#pragma once

#include <QByteArray>
#include <QList>

class QIODevice;

class CsvReader {
  public:
    static constexpr qsizetype kMaxRecordBytes = qsizetype{64} * 1024;

    enum class Dialect { Comma, Tab };

    CsvReader(QIODevice& in, Dialect dialect);

    enum class Result { Record, TooLong, End };
    // The next record's fields. A record longer than kMaxRecordBytes is
    // skipped whole and reported as TooLong.
    Result next(QList<QByteArray>& fields);

    // Line number (from 1) where the last record began.
    qint64 line() const { return recordLine_; }

  private:
    // One line without its line break; null at the end of input. Sets
    // `tooLong` (and skips the rest) for a line beyond the record limit.
    QByteArray readLine(bool& tooLong);
    void splitUnquoted(const QByteArray& line, QList<QByteArray>& fields) const;

    QIODevice& in_;
    Dialect dialect_;
    qint64 lineNumber_ = 0;
    qint64 recordLine_ = 0;
    QByteArray buffer_;
    bool skippedQuotesOdd_ = false;  // of the last line skipped as too long
};
