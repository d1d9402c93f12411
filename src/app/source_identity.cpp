#include "app/source_identity.h"

#include <QRegularExpression>

namespace SourceIdentity {

QString make(const QString& hostText, const QTime& now) {
    return QLatin1StringView(kVendorDevice) + u'.' + hostText.left(10) +
           now.toString(QStringLiteral("HHmmss"));
}

bool isValid(const QString& identifier) {
    static const QRegularExpression pattern(
        QStringLiteral("^[a-z0-9]{1,8}-[a-z0-9]{1,8}\\.[a-z0-9-]{1,16}$"),
        QRegularExpression::CaseInsensitiveOption);
    return pattern.match(identifier).hasMatch();
}

}  // namespace SourceIdentity
