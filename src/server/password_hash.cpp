#include "server/password_hash.h"

#include <sodium.h>

namespace {

// Interactive limits: about 0.1 s and 64 MiB per hash on a small machine.
constexpr unsigned long long kOpsLimit = crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE;
constexpr size_t kMemLimit = crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE;

}  // namespace

namespace PasswordHash {

bool init() {
    return sodium_init() >= 0;
}

QByteArray hash(const QString& password) {
    const QByteArray bytes = password.toUtf8();
    char out[crypto_pwhash_argon2id_STRBYTES];
    if (crypto_pwhash_argon2id_str(out, bytes.constData(),
                                   static_cast<unsigned long long>(bytes.size()), kOpsLimit,
                                   kMemLimit) != 0) {
        return {};
    }
    return QByteArray(out);
}

bool verify(const QByteArray& hashString, const QString& password) {
    if (!hashString.startsWith("$argon2id$")) {
        return false;
    }
    const QByteArray bytes = password.toUtf8();
    return crypto_pwhash_argon2id_str_verify(hashString.constData(), bytes.constData(),
                                             static_cast<unsigned long long>(bytes.size())) == 0;
}

void verifyNothing(const QString& password) {
    static const QByteArray dummy = hash(QStringLiteral("no account has this password"));
    verify(dummy, password);
}

}  // namespace PasswordHash
