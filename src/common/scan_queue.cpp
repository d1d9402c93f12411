#include "common/scan_queue.h"

#include "common/queue_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QThreadPool>
#include <QtEndian>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

// Record: u32 body length, u32 CRC-32 of the body, body (all little-endian).
// Body: u8 kind, u64 sequence number, and for a scan u16 topic length, the
// topic (UTF-8), the payload.
Q_LOGGING_CATEGORY(lcQueue, "wedgecast.queue", QtInfoMsg)

namespace {

constexpr qsizetype kHeaderSize = 8;
constexpr qsizetype kFixedBody = 1 + 8;
constexpr quint32 kMaxBody = 16 * 1024 * 1024;
constexpr qsizetype kMinRecord = kHeaderSize + kFixedBody;  // an acknowledgement

quint32 crc32(const char* data, qsizetype size) {
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i) {
        crc = table[(crc ^ static_cast<quint8>(data[i])) & 0xFFu] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

template <typename T>
void put(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

QByteArray encodeRecord(quint8 kind, quint64 seq, const QString& topic, const QByteArray& payload) {
    QByteArray body;
    put<quint8>(body, kind);
    put<quint64>(body, seq);
    if (kind == 1) {
        const QByteArray topicBytes = topic.toUtf8();
        put<quint16>(body, static_cast<quint16>(topicBytes.size()));
        body += topicBytes;
        body += payload;
    }
    QByteArray record;
    record.reserve(kHeaderSize + body.size());
    put<quint32>(record, static_cast<quint32>(body.size()));
    put<quint32>(record, crc32(body.constData(), body.size()));
    return record + body;
}

bool writeAll(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

}  // namespace

qint64 scanRecordSize(const QString& topic, const QByteArray& payload) {
    return kHeaderSize + kFixedBody + 2 + topic.toUtf8().size() + payload.size();
}

ScanQueue::ScanQueue(QString path, qsizetype maxScans, qint64 maxBytes)
    : path_(std::move(path)), maxScans_(maxScans), maxBytes_(maxBytes) {}

ScanQueue::~ScanQueue() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ScanQueue::open(QString* error) {
    QFile file(path_);
    Damage damage;
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            if (error) {
                *error = file.errorString();
            }
            return false;
        }
        damage = load(file.readAll());
        file.close();
    }
    fd_ = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                 0600);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd_);
        fd_ = -1;
        if (error) {
            *error = QStringLiteral("another process uses it");
        }
        pending_.clear();
        pendingBytes_ = 0;
        return false;
    }
    if (fd_ < 0) {
        if (error) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
        }
        return false;
    }
    while (size() > maxScans_ || pendingBytes_ > maxBytes_) {
        removeAt(pending_.begin());
        ++dropped_;
    }
    if (damage.bytes > 0) {
        repair(damage);
    } else if (deadRecords_ > 0) {
        rewrite();
    }
    return true;
}

void ScanQueue::repair(const Damage& damage) {
    // Appending after damaged bytes would leave them between good records, so
    // the file is rewritten first; without the space for that, a damaged tail
    // is cut off (which needs none), and otherwise nothing more is appended
    // until a rewrite succeeds.
    if (rewrite()) {
        return;
    }
    if (!damage.goodAfter && ::ftruncate(fd_, static_cast<off_t>(damage.goodEnd)) == 0) {
        qCWarning(lcQueue).noquote()
            << QStringLiteral("cannot rewrite the scan queue %1; its damaged tail is cut off")
                   .arg(path_);
        return;
    }
    markUnwritable();
}

void ScanQueue::markUnwritable() {
    if (!writable_) {
        return;
    }
    writable_ = false;
    retryClock_.start();
    qCWarning(lcQueue).noquote()
        << QStringLiteral(
               "the scan queue %1 is damaged and cannot be rewritten now (the disk may be full): "
               "new scans wait in memory only until it can")
               .arg(path_);
}

ScanQueue::Damage ScanQueue::load(const QByteArray& data) {
    Damage damage;
    qsizetype at = 0;
    qsizetype badFrom = -1;  // start of the damaged stretch being skipped
    qsizetype stretches = 0;
    qsizetype lostAtMost = 0;  // records the damaged stretches can have held
    bool lostExactly = true;
    const auto endStretch = [&](qsizetype to) {
        const qsizetype bytes = to - badFrom;
        damage.bytes += bytes;
        ++stretches;
        // A record whose own length spans the stretch exactly is the one
        // record lost; otherwise count the most the bytes can have held.
        const quint32 length =
            bytes >= kHeaderSize ? qFromLittleEndian<quint32>(data.constData() + badFrom) : 0;
        if (bytes >= kHeaderSize && kHeaderSize + qsizetype{length} == bytes) {
            lostAtMost += 1;
        } else {
            lostAtMost += (bytes + kMinRecord - 1) / kMinRecord;
            lostExactly = false;
        }
        badFrom = -1;
    };
    while (at < data.size()) {
        const Record record = readRecord(data, at);
        if (!record.valid) {
            if (badFrom < 0) {
                badFrom = at;
                if (damage.bytes == 0) {
                    damage.goodEnd = at;
                }
            }
            ++at;  // look for the next record whose length and checksum hold
            continue;
        }
        if (badFrom >= 0) {
            endStretch(at);
            damage.goodAfter = true;
        }
        const char* body = data.constData() + at + kHeaderSize;
        nextSeq_ = std::max(nextSeq_, record.seq + 1);
        if (record.kind == Kind::Scan) {
            const quint16 topicLength = qFromLittleEndian<quint16>(body + kFixedBody);
            const qsizetype payloadAt = kFixedBody + 2 + topicLength;
            Entry entry;
            entry.seq = record.seq;
            entry.topic = QString::fromUtf8(body + kFixedBody + 2, topicLength);
            entry.payload = QByteArray(body + payloadAt, record.length - payloadAt);
            pendingBytes_ += kHeaderSize + record.length;
            pending_.push_back(std::move(entry));
        } else {
            ++deadRecords_;
            const quint64 seq = record.seq;
            const auto it = std::find_if(pending_.begin(), pending_.end(),
                                         [seq](const Entry& e) { return e.seq == seq; });
            if (it != pending_.end()) {
                removeAt(it);
            }
        }
        at += kHeaderSize + record.length;
    }
    if (badFrom >= 0) {
        const bool onlyTail = damage.bytes == 0;
        endStretch(data.size());
        if (onlyTail) {
            // The record being written when the program stopped.
            qCWarning(lcQueue).noquote()
                << QStringLiteral(
                       "the scan queue %1 ends in an incomplete record (%2 bytes); it is dropped")
                       .arg(path_)
                       .arg(damage.bytes);
            return damage;
        }
    }
    if (damage.bytes > 0) {
        qCWarning(lcQueue).noquote()
            << QStringLiteral(
                   "the scan queue %1 is damaged: %2 bytes in %3 place(s) skipped, %4 "
                   "record(s) lost (scans or acknowledgements); every readable record is kept "
                   "(%5 scans wait)")
                   .arg(path_)
                   .arg(damage.bytes)
                   .arg(stretches)
                   .arg(lostExactly ? QString::number(lostAtMost)
                                    : QStringLiteral("at most ") + QString::number(lostAtMost))
                   .arg(size());
    }
    return damage;
}

ScanQueue::Record ScanQueue::readRecord(const QByteArray& data, qsizetype at) {
    Record record;
    const qsizetype left = data.size() - at;
    if (left < kHeaderSize) {
        return record;
    }
    const quint32 length = qFromLittleEndian<quint32>(data.constData() + at);
    const quint32 crc = qFromLittleEndian<quint32>(data.constData() + at + 4);
    if (length < kFixedBody || length > kMaxBody || left - kHeaderSize < qsizetype{length}) {
        return record;
    }
    const char* body = data.constData() + at + kHeaderSize;
    if (crc32(body, length) != crc) {
        return record;
    }
    const auto kind = static_cast<quint8>(body[0]);
    if (kind == static_cast<quint8>(Kind::Scan)) {
        if (length < kFixedBody + 2 ||
            kFixedBody + 2 + qFromLittleEndian<quint16>(body + kFixedBody) > length) {
            return record;
        }
    } else if (kind != static_cast<quint8>(Kind::Done) || length != kFixedBody) {
        return record;
    }
    record.valid = true;
    record.kind = static_cast<Kind>(kind);
    record.seq = qFromLittleEndian<quint64>(body + 1);
    record.length = length;
    return record;
}

quint64 ScanQueue::append(const QString& topic, const QByteArray& payload) {
    const qint64 bytes = scanRecordSize(topic, payload);
    while (!pending_.empty() && (size() >= maxScans_ || pendingBytes_ + bytes > maxBytes_)) {
        ++dropped_;
        if (dropLog_.tick()) {
            qCWarning(lcQueue).noquote()
                << QStringLiteral(
                       "the scan queue %1 is full (%2 scans or %3 bytes): the oldest "
                       "waiting scan is dropped (%4 so far)")
                       .arg(path_)
                       .arg(maxScans_)
                       .arg(maxBytes_)
                       .arg(dropped_);
        }
        const quint64 oldest = pending_.front().seq;
        writeRecord(Kind::Done, oldest, {}, {});
        removeAt(pending_.begin());
    }
    recover();
    const quint64 seq = nextSeq_++;
    unsynced_ = writeRecord(Kind::Scan, seq, topic, payload) || unsynced_;
    pending_.push_back(Entry{seq, topic, payload});
    pendingBytes_ += bytes;
    return seq;
}

void ScanQueue::acknowledge(quint64 seq) {
    const auto it = std::find_if(pending_.begin(), pending_.end(),
                                 [seq](const Entry& e) { return e.seq == seq; });
    if (it == pending_.end()) {
        return;
    }
    removeAt(it);
    if (pending_.empty()) {
        // Nothing waits: the whole file is dead, so start it afresh.
        if (fd_ >= 0 && ::ftruncate(fd_, 0) == 0) {
            deadRecords_ = 0;
            writable_ = true;
            return;
        }
    }
    if (!writable_) {
        recover();  // a rewrite leaves the acknowledged scan out
        return;
    }
    // Losing this record in a crash only means the scan goes out once more.
    writeRecord(Kind::Done, seq, {}, {});
    compactIfWorthIt();
}

void ScanQueue::removeAt(const std::deque<Entry>::const_iterator& it) {
    pendingBytes_ -= scanRecordSize(it->topic, it->payload);
    ++deadRecords_;
    pending_.erase(it);
}

void ScanQueue::sync() {
    if (!unsynced_ || fd_ < 0) {
        return;
    }
    unsynced_ = false;
    // A flush can take milliseconds on a slow disk; it runs on a worker so the
    // event loop, and with it the next scan's xPL trigger, never waits for it.
    // The copy of the descriptor keeps the file open however the queue goes on.
    const int copy = ::dup(fd_);
    if (copy < 0) {
        return;
    }
    QThreadPool::globalInstance()->start([copy, path = path_] {
        static std::atomic<quint64> failures{0};
        if (::fdatasync(copy) != 0) {
            const quint64 n = ++failures;
            if ((n & (n - 1)) == 0) {  // 1, 2, 4, ...: a failing disk cannot flood the log
                qCWarning(lcQueue).noquote()
                    << QStringLiteral("cannot flush the scan queue %1 to disk (%2; %3 so far)")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno)))
                           .arg(n);
            }
        }
        ::close(copy);
    });
}

bool ScanQueue::writeRecord(Kind kind, quint64 seq, const QString& topic,
                            const QByteArray& payload) {
    if (fd_ < 0 || !writable_) {
        return false;
    }
    const QByteArray record = encodeRecord(static_cast<quint8>(kind), seq, topic, payload);
    const off_t before = ::lseek(fd_, 0, SEEK_END);
    if (!writeAll(fd_, record)) {
        const int code = errno;
        if (before < 0 || ::ftruncate(fd_, before) != 0) {
            markUnwritable();  // a torn record stays in the file
        }
        if (writeLog_.tick()) {
            qCWarning(lcQueue).noquote()
                << QStringLiteral(
                       "cannot write the scan queue %1 (%2); the scan waits in memory only")
                       .arg(path_, QString::fromLocal8Bit(std::strerror(code)));
        }
        return false;
    }
    return true;
}

bool ScanQueue::recover() {
    if (writable_) {
        return true;
    }
    if (retryClock_.isValid() && retryClock_.elapsed() < recoverEveryMs_) {
        return false;
    }
    retryClock_.start();
    if (!rewrite()) {
        return false;
    }
    writable_ = true;
    qCInfo(lcQueue).noquote() << QStringLiteral(
                                     "the scan queue %1 is rewritten; scans are kept on "
                                     "disk again")
                                     .arg(path_);
    return true;
}

void ScanQueue::compactIfWorthIt() {
    constexpr qsizetype kMinDead = 1024;
    if (deadRecords_ >= kMinDead && deadRecords_ > size()) {
        rewrite();
    }
}

bool ScanQueue::rewrite() {
    // By hand rather than with QSaveFile: that renames an empty file over the
    // queue when its buffered writes fail for a full disk.
    QByteArray bytes;
    for (const Entry& entry : pending_) {
        bytes +=
            encodeRecord(static_cast<quint8>(Kind::Scan), entry.seq, entry.topic, entry.payload);
    }
    const QByteArray target = QFile::encodeName(path_);
    const QByteArray temporary = target + ".new";
    const int fd =
        ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && writeAll(fd, bytes) &&
                         ::fdatasync(fd) == 0 &&
                         ::rename(temporary.constData(), target.constData()) == 0;
    if (!written) {
        const int code = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temporary.constData());
        }
        if (rewriteLog_.tick()) {
            qCWarning(lcQueue).noquote()
                << QStringLiteral("cannot rewrite the scan queue %1 (%2)")
                       .arg(path_, QString::fromLocal8Bit(std::strerror(code)));
        }
        return false;
    }
    // Appends go to the new file from now on.
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
    deadRecords_ = 0;
    return true;
}
