// The admin page's first page: the unknown barcodes, to name or dismiss.
#include "server/admin_form.h"
#include "server/admin_html.h"
#include "server/admin_pages.h"
#include "server/product_protocol.h"
#include "server/product_store.h"

using AdminHtml::escape;
using namespace AdminForm;

AdminReply AdminPages::unknownPage(AdminSession& session) {
    const qint64 total = store_.unknownCount();
    const QList<ProductStore::UnknownBarcode> unknown = store_.unknownBarcodes(kUnknownShown);
    const QString csrf = AdminHtml::csrfField(session.csrfToken);
    QString body;
    if (unknown.isEmpty()) {
        body += u"<p>No unknown barcodes: every barcode looked up so far has a name.</p>";
    } else {
        body += u"<p>" + counted(total, QStringLiteral("barcode")) +
                u" looked up without a name yet, newest first. Naming one adds it to the "
                u"products.</p><form method=\"post\" action=\"/admin/dismiss-all\" "
                u"class=\"row\">" +
                csrf + u"<button type=\"submit\" class=\"danger\">Dismiss all</button></form>";
    }
    for (qsizetype i = 0; i < unknown.size(); ++i) {
        const ProductStore::UnknownBarcode& u = unknown[i];
        const QString code = escape(u.barcode);
        body += u"<div class=\"item\"><div class=\"code\">" + code + u"</div><div class=\"meta\">" +
                counted(u.count, QStringLiteral("lookup")) +
                QStringLiteral(", first %1, last %2").arg(when(u.firstSeen), when(u.lastSeen)) +
                u"</div><form method=\"post\" action=\"/admin/name\" class=\"row\" "
                u"accept-charset=\"utf-8\">" +
                csrf + u"<input type=\"hidden\" name=\"barcode\" value=\"" + code +
                u"\"><input type=\"text\" name=\"name\" required maxlength=\"" +
                QString::number(ProductProtocol::kMaxNameChars) +
                u"\" placeholder=\"Product name\" aria-label=\"Name of " + code +
                u"\"><button type=\"submit\">Name it</button></form>"
                u"<form method=\"post\" action=\"/admin/dismiss\" class=\"row\">" +
                csrf + u"<input type=\"hidden\" name=\"barcode\" value=\"" + code +
                u"\"><button type=\"submit\" class=\"danger\" aria-label=\"Dismiss " + code +
                u"\">Dismiss</button></form></div>";
    }
    if (total > unknown.size()) {
        body += QStringLiteral("<p>%1 older ones are not shown.</p>").arg(total - unknown.size());
    }
    return html(200, QStringLiteral("Unknown barcodes"), body, &session);
}
