#include "mqtt/scan_queue.h"

#include "mqtt/mqtt_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QThreadPool>
#include <QtEndian>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

// Record: u32 body length, u32 CRC-32 of the body, body (all little-endian).
// Body: u8 kind, u64 sequence number, and for a scan u16 topic length, the
// topic (UTF-8), the payload.
namespace {

constexpr qsizetype kHeaderSize = 8;
constexpr qsizetype kFixedBody = 1 + 8;
constexpr quint32 kMaxBody = 16 * 1024 * 1024;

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
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            if (error) {
                *error = file.errorString();
            }
            return false;
        }
        load(file.readAll());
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
    if (deadRecords_ > 0) {
        rewrite();
    }
    return true;
}

void ScanQueue::load(const QByteArray& data) {
    qsizetype at = 0;
    while (at < data.size()) {
        const qsizetype left = data.size() - at;
        if (left < kHeaderSize) {
            break;
        }
        const quint32 length = qFromLittleEndian<quint32>(data.constData() + at);
        const quint32 crc = qFromLittleEndian<quint32>(data.constData() + at + 4);
        if (length < kFixedBody || length > kMaxBody || left - kHeaderSize < length) {
            break;
        }
        const char* body = data.constData() + at + kHeaderSize;
        if (crc32(body, length) != crc) {
            break;
        }
        const auto kind = static_cast<quint8>(body[0]);
        const quint64 seq = qFromLittleEndian<quint64>(body + 1);
        nextSeq_ = std::max(nextSeq_, seq + 1);
        if (kind == static_cast<quint8>(Kind::Scan) && length >= kFixedBody + 2) {
            const quint16 topicLength = qFromLittleEndian<quint16>(body + kFixedBody);
            const qsizetype payloadAt = kFixedBody + 2 + topicLength;
            if (payloadAt > length) {
                break;
            }
            Entry entry;
            entry.seq = seq;
            entry.topic = QString::fromUtf8(body + kFixedBody + 2, topicLength);
            entry.payload = QByteArray(body + payloadAt, length - payloadAt);
            pendingBytes_ += kHeaderSize + length;
            pending_.push_back(std::move(entry));
        } else if (kind == static_cast<quint8>(Kind::Done)) {
            ++deadRecords_;
            const auto it = std::find_if(pending_.begin(), pending_.end(),
                                         [seq](const Entry& e) { return e.seq == seq; });
            if (it != pending_.end()) {
                removeAt(it);
            }
        } else {
            break;
        }
        at += kHeaderSize + length;
    }
    if (at < data.size()) {
        // Only the record being written when the program stopped can be torn;
        // what follows an unreadable record cannot be trusted either way.
        qCWarning(lcMqtt).noquote()
            << QStringLiteral(
                   "the MQTT queue %1 ends in an incomplete record (%2 bytes); it is dropped")
                   .arg(path_)
                   .arg(data.size() - at);
        deadRecords_ += 1;  // forces the rewrite that cuts it off
    }
}

quint64 ScanQueue::append(const QString& topic, const QByteArray& payload) {
    const qint64 bytes = scanRecordSize(topic, payload);
    while (!pending_.empty() && (size() >= maxScans_ || pendingBytes_ + bytes > maxBytes_)) {
        ++dropped_;
        if (dropLog_.tick()) {
            qCWarning(lcMqtt).noquote()
                << QStringLiteral(
                       "the MQTT queue is full (%1 scans or %2 bytes): the oldest "
                       "waiting scan is dropped (%3 so far)")
                       .arg(maxScans_)
                       .arg(maxBytes_)
                       .arg(dropped_);
        }
        const quint64 oldest = pending_.front().seq;
        writeRecord(Kind::Done, oldest, {}, {});
        removeAt(pending_.begin());
    }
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
            return;
        }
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
                qCWarning(lcMqtt).noquote()
                    << QStringLiteral("cannot flush the MQTT queue %1 to disk (%2; %3 so far)")
                           .arg(path, QString::fromLocal8Bit(std::strerror(errno)))
                           .arg(n);
            }
        }
        ::close(copy);
    });
}

bool ScanQueue::writeRecord(Kind kind, quint64 seq, const QString& topic,
                            const QByteArray& payload) {
    if (fd_ < 0) {
        return false;
    }
    const QByteArray record = encodeRecord(static_cast<quint8>(kind), seq, topic, payload);
    const off_t before = ::lseek(fd_, 0, SEEK_END);
    if (!writeAll(fd_, record)) {
        const int code = errno;
        if (before >= 0) {
            [[maybe_unused]] const int ignored = ::ftruncate(fd_, before);
        }
        if (writeLog_.tick()) {
            qCWarning(lcMqtt).noquote()
                << QStringLiteral(
                       "cannot write the MQTT queue %1 (%2); the scan waits in memory only")
                       .arg(path_, QString::fromLocal8Bit(std::strerror(code)));
        }
        return false;
    }
    return true;
}

void ScanQueue::compactIfWorthIt() {
    constexpr qsizetype kMinDead = 1024;
    if (deadRecords_ >= kMinDead && deadRecords_ > size()) {
        rewrite();
    }
}

bool ScanQueue::rewrite() {
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    for (const Entry& entry : pending_) {
        file.write(
            encodeRecord(static_cast<quint8>(Kind::Scan), entry.seq, entry.topic, entry.payload));
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!file.commit()) {
        qCWarning(lcMqtt).noquote() << QStringLiteral("cannot rewrite the MQTT queue %1 (%2)")
                                           .arg(path_, file.errorString());
        return false;
    }
    // Appends go to the new file from now on.
    const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::close(fd_);
        fd_ = fd;
    } else if (fd >= 0) {
        ::close(fd);
    }
    deadRecords_ = 0;
    return true;
}
