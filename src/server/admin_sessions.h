// Sessions of the admin page: a random 256-bit token in a cookie names one,
// each with its own random token for forms (against cross-site requests).
// A session ends on logout or after it has been idle for a while.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

struct AdminSession {
    QString user;
    QByteArray csrfToken;
    // The account's password hash at login: once it changes (a new password,
    // the account removed), the session is over.
    QByteArray passwordHash;
    qint64 lastUsedMs = 0;
    QString notice;  // shown once on the next page
};

class AdminSessions {
  public:
    static constexpr qint64 kIdleTimeoutMs = qint64{30} * 60'000;
    static constexpr qsizetype kMaxSessions = 1000;

    // A new session for `user`, whose password hash is `passwordHash`; returns its cookie token.
    QByteArray create(const QString& user, const QByteArray& passwordHash, qint64 nowMs);
    // The session of a cookie token, its idle time restarted; nullptr when
    // there is none or it has expired.
    AdminSession* find(const QByteArray& token, qint64 nowMs);
    void remove(const QByteArray& token);

    // 32 random bytes as 64 hexadecimal digits (libsodium's generator).
    static QByteArray randomToken();
    // Compares two tokens in constant time.
    static bool sameToken(const QByteArray& a, const QByteArray& b);

  private:
    // Sessions are kept by a hash of their token, so a lookup's timing tells
    // nothing about the tokens held.
    static QByteArray key(const QByteArray& token);
    void forgetExpired(qint64 nowMs);

    QHash<QByteArray, AdminSession> sessions_;
};
