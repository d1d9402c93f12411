// Account passwords as argon2id hashes (libsodium), checked in constant time.
#pragma once

#include <QByteArray>
#include <QString>

namespace PasswordHash {

// Initialises libsodium; false when it cannot be used. Call once before the rest.
bool init();

// The argon2id hash string of `password` (as UTF-8), with a fresh salt;
// empty when hashing failed (out of memory).
QByteArray hash(const QString& password);

// True when `password` matches `hashString`.
bool verify(const QByteArray& hashString, const QString& password);

// Spends the time of one verify without a hash to check, so a refusal for an
// unknown account takes as long as one for a wrong password.
void verifyNothing(const QString& password);

}  // namespace PasswordHash
