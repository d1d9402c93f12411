// The scans waiting for one output (an MQTT broker, a webhook), kept on disk
// so that neither a dead peer nor a crash loses them. An append-only file of checksummed records: a
// scan, or the sequence number of a scan the peer acknowledged. Each scan is written with one
// write() (a crashed process loses nothing) and flushed to the disk by sync() (a power cut loses
// nothing synced). At open a torn last record is dropped and a damaged record skipped (the next
// record is found by its length and checksum), every readable record kept; nothing is appended
// after damage until the file is rewritten or, for a torn tail, cut short. The file is rewritten
// with the waiting scans only once acknowledged records dominate it. One process holds the file at
// a time.
#pragma once

#include "common/log_throttle.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <deque>

class ScanQueue {
  public:
    static constexpr qsizetype kMaxScans = 10'000;
    static constexpr qint64 kMaxBytes = qint64{10} * 1024 * 1024;

    struct Entry {
        quint64 seq = 0;
        QString topic;
        QByteArray payload;
    };

    explicit ScanQueue(QString path, qsizetype maxScans = kMaxScans, qint64 maxBytes = kMaxBytes);
    ~ScanQueue();
    ScanQueue(const ScanQueue&) = delete;
    ScanQueue& operator=(const ScanQueue&) = delete;

    // Reads the file (a missing one is an empty queue), drops a torn tail and
    // keeps it open for appending. False with `error` set when the file cannot
    // be opened: the queue then still works, in memory only.
    bool open(QString* error = nullptr);

    // Queues a scan at the end, written to the file at once. When the queue is
    // full the oldest scans make room, with a warning. Returns its sequence number.
    quint64 append(const QString& topic, const QByteArray& payload);
    // Flushes appended scans to the disk, on a worker thread (the caller first
    // sends them on, so the disk's delay is neither the message's nor the
    // next scan's).
    void sync();
    // The peer has the scan: it leaves the queue. Unknown numbers are ignored.
    void acknowledge(quint64 seq);

    const std::deque<Entry>& pending() const { return pending_; }
    qsizetype size() const { return static_cast<qsizetype>(pending_.size()); }
    bool isEmpty() const { return pending_.empty(); }
    qint64 pendingBytes() const { return pendingBytes_; }
    // Scans dropped to keep within the bound, this run.
    quint64 dropped() const { return dropped_; }
    const QString& path() const { return path_; }

    // How often a damaged file that could not be rewritten is tried again.
    static constexpr qint64 kRecoverEveryMs = 5'000;
    void setRecoverEvery(qint64 ms) { recoverEveryMs_ = ms; }

  private:
    enum class Kind : quint8 { Scan = 1, Done = 2 };

    struct Record {
        bool valid = false;
        Kind kind = Kind::Scan;
        quint64 seq = 0;
        quint32 length = 0;  // of the body
    };
    struct Damage {
        qsizetype bytes = 0;     // skipped
        qsizetype goodEnd = 0;   // where the first damaged stretch starts
        bool goodAfter = false;  // readable records follow damage
    };

    Damage load(const QByteArray& data);
    static Record readRecord(const QByteArray& data, qsizetype at);
    void repair(const Damage& damage);
    void markUnwritable();
    // Tries again (now and then) to rewrite a file that may not be appended to.
    bool recover();
    bool writeRecord(Kind kind, quint64 seq, const QString& topic, const QByteArray& payload);
    void removeAt(const std::deque<Entry>::const_iterator& it);
    void compactIfWorthIt();
    bool rewrite();

    QString path_;
    qsizetype maxScans_;
    qint64 maxBytes_;
    int fd_ = -1;
    std::deque<Entry> pending_;
    qint64 pendingBytes_ = 0;
    bool unsynced_ = false;
    bool writable_ = true;  // false: damage in the file, appends wait for a rewrite
    QElapsedTimer retryClock_;
    qint64 recoverEveryMs_ = kRecoverEveryMs;
    qsizetype deadRecords_ = 0;  // acknowledged scans and acknowledgements in the file
    quint64 nextSeq_ = 1;
    quint64 dropped_ = 0;
    LogThrottle dropLog_;
    LogThrottle writeLog_;
    LogThrottle rewriteLog_;
};

// The on-disk size of one scan record (for the byte bound).
qint64 scanRecordSize(const QString& topic, const QByteArray& payload);
