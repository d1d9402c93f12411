#include "app/source_identity.h"

#include "xpl/xpl_names.h"

namespace SourceIdentity {

QString make(const QString& hostText, const QTime& now) {
    return QLatin1StringView(kVendorDevice) + u'.' + hostText.left(10) +
           now.toString(QStringLiteral("HHmmss"));
}

bool isValid(const QString& identifier) {
    return xpl::isValidSource(identifier.toUtf8());
}

}  // namespace SourceIdentity
