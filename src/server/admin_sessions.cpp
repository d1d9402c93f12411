#include "server/admin_sessions.h"

#include <sodium.h>

QByteArray AdminSessions::randomToken() {
    QByteArray bytes(32, Qt::Uninitialized);
    randombytes_buf(bytes.data(), static_cast<size_t>(bytes.size()));
    return bytes.toHex();
}

bool AdminSessions::sameToken(const QByteArray& a, const QByteArray& b) {
    return a.size() == b.size() && !a.isEmpty() &&
           sodium_memcmp(a.constData(), b.constData(), static_cast<size_t>(a.size())) == 0;
}

QByteArray AdminSessions::key(const QByteArray& token) {
    QByteArray out(crypto_generichash_BYTES, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char*>(out.data()),
                       static_cast<size_t>(out.size()),
                       reinterpret_cast<const unsigned char*>(token.constData()),
                       static_cast<unsigned long long>(token.size()), nullptr, 0);
    return out;
}

QByteArray AdminSessions::create(const QString& user, const QByteArray& passwordHash,
                                 qint64 nowMs) {
    forgetExpired(nowMs);
    if (sessions_.size() >= kMaxSessions) {
        // The least recently used one makes room.
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->lastUsedMs < oldest->lastUsedMs) {
                oldest = it;
            }
        }
        sessions_.erase(oldest);
    }
    QByteArray token = randomToken();
    sessions_.insert(key(token), AdminSession{user, randomToken(), passwordHash, nowMs, {}});
    return token;
}

AdminSession* AdminSessions::find(const QByteArray& token, qint64 nowMs) {
    if (token.size() != 64) {
        return nullptr;
    }
    const auto it = sessions_.find(key(token));
    if (it == sessions_.end()) {
        return nullptr;
    }
    if (nowMs - it->lastUsedMs > kIdleTimeoutMs) {
        sessions_.erase(it);
        return nullptr;
    }
    it->lastUsedMs = nowMs;
    return &*it;
}

void AdminSessions::remove(const QByteArray& token) {
    sessions_.remove(key(token));
}

void AdminSessions::forgetExpired(qint64 nowMs) {
    sessions_.removeIf(
        [nowMs](const auto& it) { return nowMs - it.value().lastUsedMs > kIdleTimeoutMs; });
}
