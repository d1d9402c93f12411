// The admin page's products: search, sort, pages, rename, delete (after a
// question) and export.
#include "server/admin_form.h"
#include "server/admin_html.h"
#include "server/admin_pages.h"
#include "server/product_protocol.h"
#include "server/product_store.h"
#include "server/product_transfer.h"

#include <QBuffer>
#include <QLocale>
#include <algorithm>
#include <limits>

using AdminHtml::escape;
using namespace AdminForm;

namespace {

// The products list's orders: the query's value and the label.
const std::pair<QByteArray, QString> kSortOrders[] = {
    {"barcode", QStringLiteral("barcode")},
    {"name", QStringLiteral("name")},
    {"changed", QStringLiteral("last change")},
};

}  // namespace

AdminReply AdminPages::productsPage(const AdminRequest& request, AdminSession& session) {
    const QHash<QString, QString> query = formFields(request.query);
    const QString text = query.value(QStringLiteral("q")).trimmed().left(200);
    using Order = ProductStore::Order;
    const QByteArray requested = query.value(QStringLiteral("sort")).toLatin1();
    Order order = Order::Barcode;
    QByteArray sortKey = "barcode";
    for (const auto& [key, label] : kSortOrders) {
        if (key == requested) {
            sortKey = key;
            order = key == "name"      ? Order::Name
                    : key == "changed" ? Order::Changed
                                       : Order::Barcode;
        }
    }
    // Beyond the last page (or any number at all): the last page.
    const qint64 asked = std::clamp<qint64>(query.value(QStringLiteral("page")).toLongLong(), 1,
                                            std::numeric_limits<qint64>::max() / kPageSize);
    qint64 total = 0;
    QList<ProductStore::Product> products =
        store_.findProducts(text, (asked - 1) * kPageSize, kPageSize, &total, order);
    // A search counts its matches up to a bound only: beyond it, the number of pages is open.
    const bool uncounted = !text.isEmpty() && total > ProductStore::kMaxCounted;
    const qint64 pages = uncounted ? std::numeric_limits<qint64>::max() / kPageSize
                                   : std::max<qint64>(1, (total + kPageSize - 1) / kPageSize);
    const qint64 page = std::clamp<qint64>(asked, 1, pages);
    if (page != asked) {
        products = store_.findProducts(text, (page - 1) * kPageSize, kPageSize, &total, order);
    }
    const QByteArray back = "/admin/products?q=" + formEncoded(text) + "&sort=" + sortKey +
                            "&page=" + QByteArray::number(page);
    QString body =
        u"<form method=\"get\" action=\"/admin/products\" class=\"row\">"
        u"<input type=\"search\" name=\"q\" value=\"" +
        escape(text) +
        u"\" placeholder=\"Barcode or part of the name\" aria-label=\"Search\">"
        u"<input type=\"hidden\" name=\"sort\" value=\"" +
        QString::fromLatin1(sortKey) + u"\"><button type=\"submit\">Search</button></form>";
    // Sorting: the current order as text, the others as links.
    body += u"<p class=\"sort\">Sorted by "_qs;
    for (const auto& [key, label] : kSortOrders) {
        if (key == sortKey) {
            body += u"<strong>" + label + u"</strong> ";
        } else {
            body += u"<a href=\"/admin/products?q=" +
                    escape(QString::fromLatin1(formEncoded(text))) + u"&amp;sort=" +
                    QString::fromLatin1(key) + u"\">" + label + u"</a> ";
        }
    }
    body += u"</p>"_qs;
    body +=
        QStringLiteral("<p>%1%2 \u2013 page %3%4.</p>")
            .arg(uncounted ? QStringLiteral("More than %1 products")
                                 .arg(QLocale(QLocale::English).toString(ProductStore::kMaxCounted))
                           : counted(total, QStringLiteral("product")))
            .arg(text.isEmpty() ? QString() : u" matching \u201C" + escape(text) + u"\u201D")
            .arg(page)
            .arg(uncounted ? QString() : u" of "_qs + QString::number(pages));
    const QString csrf = AdminHtml::csrfField(session.csrfToken);
    const QString backField = u"<input type=\"hidden\" name=\"back\" value=\"" +
                              escape(QString::fromLatin1(back)) + u"\">";
    for (const ProductStore::Product& p : products) {
        const QString code = escape(p.barcode);
        const QString hidden =
            csrf + backField + u"<input type=\"hidden\" name=\"barcode\" value=\"" + code + u"\">";
        const QString meta =
            (p.source == ProductStore::Source::Upstream ? u"from upstream, "_qs : QString()) +
            u"changed " + when(p.updated);
        body += u"<div class=\"item\"><div class=\"code\">" + code + u"</div><div class=\"meta\">" +
                meta +
                u"</div><form method=\"post\" action=\"/admin/rename\" class=\"row\" "
                u"accept-charset=\"utf-8\">" +
                hidden + u"<input type=\"text\" name=\"name\" required maxlength=\"" +
                QString::number(ProductProtocol::kMaxNameChars) + u"\" value=\"" + escape(p.name) +
                u"\" aria-label=\"Name of " + code +
                u"\"><button type=\"submit\">Rename</button></form>"
                u"<form method=\"get\" action=\"/admin/delete\" class=\"row\">"
                u"<input type=\"hidden\" name=\"barcode\" value=\"" +
                code + u"\">" + backField +
                u"<button type=\"submit\" class=\"danger\" aria-label=\"Delete " + code +
                u"\">Delete\u2026</button></form>"
                u"<label class=\"pick\"><input type=\"checkbox\" name=\"barcode\" value=\"" +
                code + u"\" form=\"bulk\" aria-label=\"Select " + code +
                u"\"> Select</label></div>";
    }
    if (!products.isEmpty()) {
        // The ticked ones, deleted together (after the same question).
        body += u"<form id=\"bulk\" method=\"get\" action=\"/admin/delete\" class=\"row\">" +
                backField +
                u"<button type=\"submit\" class=\"danger\">Delete the selected\u2026</button>"
                u"</form>";
    }
    const auto link = [&](qint64 to, const QString& label) -> QString {
        return u"<a href=\"/admin/products?q=" + escape(QString::fromLatin1(formEncoded(text))) +
               u"&amp;sort=" + QString::fromLatin1(sortKey) + u"&amp;page=" + QString::number(to) +
               u"\">" + label + u"</a>";
    };
    body += u"<div class=\"pages\">"_qs;
    if (page > 1) {
        body += link(page - 1, QStringLiteral("\u2190 Previous"));
    }
    if (page < pages && (!uncounted || products.size() == kPageSize)) {
        body += link(page + 1, QStringLiteral("Next \u2192"));
    }
    body += u"</div>"_qs;
    if (pages > 1) {
        body +=
            u"<form method=\"get\" action=\"/admin/products\" class=\"row jump\">"
            u"<input type=\"hidden\" name=\"q\" value=\"" +
            escape(text) + u"\"><input type=\"hidden\" name=\"sort\" value=\"" +
            QString::fromLatin1(sortKey) +
            u"\"><input type=\"number\" name=\"page\" min=\"1\" value=\"" + QString::number(page) +
            u"\" aria-label=\"Page number\">"
            u"<button type=\"submit\">Go to page</button></form>";
    }
    body +=
        u"<p><a href=\"/admin/export\" download=\"products.csv\">Export all products "
        u"(CSV)</a></p>";
    return html(200, QStringLiteral("Products"), body, &session);
}

AdminReply AdminPages::deletePage(const AdminRequest& request, AdminSession& session) {
    // A question first: deleting cannot be undone, and the page has no scripts to ask.
    // One product, or those ticked on a page of the list.
    const QHash<QString, QString> query = formFields(request.query);
    const QByteArray back = backTo(query.value(QStringLiteral("back")));
    QString items;
    QString fields;
    int found = 0;
    for (const QString& barcode :
         formValues(request.query, QStringLiteral("barcode")).mid(0, kPageSize)) {
        const std::optional<QString> name = store_.productName(barcode);
        if (!name) {
            continue;
        }
        const QString code = escape(barcode);
        items += u"<li><span class=\"code\">" + code + u"</span>, \u201C" + escape(*name) +
                 u"\u201D</li>";
        fields += u"<input type=\"hidden\" name=\"barcode\" value=\"" + code + u"\">";
        ++found;
    }
    if (found == 0) {
        session.notice = QStringLiteral("No product to delete.");
        return redirect(back);
    }
    const QString body =
        u"<p>Delete " + (found == 1 ? u"this product"_qs : counted(found, u"product"_qs)) +
        u"? A lookup will then get <code>FAILED</code>.</p><ul class=\"doomed\">" + items +
        u"</ul><form method=\"post\" action=\"/admin/delete\" class=\"row\">" +
        AdminHtml::csrfField(session.csrfToken) + fields +
        u"<input type=\"hidden\" name=\"back\" value=\"" + escape(QString::fromLatin1(back)) +
        u"\"><button type=\"submit\" class=\"danger\">Delete " +
        (found == 1 ? u"it"_qs : u"them"_qs) + u"</button> <a href=\"" +
        escape(QString::fromLatin1(back)) + u"\">Keep " + (found == 1 ? u"it"_qs : u"them"_qs) +
        u"</a></form>";
    return html(200,
                found == 1 ? QStringLiteral("Delete a product") : QStringLiteral("Delete products"),
                body, &session);
}

AdminReply AdminPages::exportFile(AdminSession& session) {
    QBuffer out;
    out.open(QIODevice::WriteOnly);
    QString error;
    if (!ProductTransfer::exportProducts(store_, out, &error)) {
        return html(500, QStringLiteral("Not exported"),
                    u"<p class=\"error\">The export failed: " + escape(error) + u"</p>", &session);
    }
    return {200,
            {{"Content-Type", "text/csv; charset=utf-8"},
             {"Content-Disposition", "attachment; filename=\"products.csv\""}},
            out.data()};
}
