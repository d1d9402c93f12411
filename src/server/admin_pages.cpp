#include "server/admin_pages.h"

#include "server/admin_html.h"
#include "server/multipart_reader.h"
#include "server/product_protocol.h"
#include "server/product_service.h"
#include "server/product_store.h"
#include "server/product_transfer.h"
#include "server/server_log.h"

#include <QBuffer>
#include <QLocale>
#include <QTemporaryFile>
#include <QUrl>
#include <algorithm>
#include <limits>

using AdminHtml::escape;

namespace {

// A browser's form fields: "+" for a space, "%XX" for UTF-8 bytes.
QHash<QString, QString> formFields(QByteArrayView encoded) {
    QHash<QString, QString> fields;
    for (const QByteArray& pair : encoded.toByteArray().split('&')) {
        if (pair.isEmpty()) {
            continue;
        }
        const qsizetype equals = pair.indexOf('=');
        const auto decode = [](QByteArray text) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(text.replace('+', ' ')));
        };
        fields.insert(decode(pair.left(equals < 0 ? pair.size() : equals)),
                      equals < 0 ? QString() : decode(pair.mid(equals + 1)));
    }
    return fields;
}

QByteArray formEncoded(const QString& text) {
    return QUrl::toPercentEncoding(text);
}

// "1 lookup", "2 lookups", "12,345 products".
QString counted(qint64 count, const QString& noun) {
    return QLocale(QLocale::English).toString(count) + u' ' + noun +
           (count == 1 ? u""_qs : u"s"_qs);
}

// The products list's orders: the query's value and the label.
const std::pair<QByteArray, QString> kSortOrders[] = {
    {"barcode", QStringLiteral("barcode")},
    {"name", QStringLiteral("name")},
    {"changed", QStringLiteral("last change")},
};

QString when(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + u" UTC";
}

// Where a form returns to: a page of the products list, and nothing else (a
// header value must never carry a line break or a foreign address).
QByteArray backTo(const QString& back) {
    const QByteArray bytes = back.toUtf8();
    const bool plain = std::all_of(bytes.cbegin(), bytes.cend(), [](char ch) {
        return ch > 0x20 && ch < 0x7F && ch != '\\' && ch != '"' && ch != '<' && ch != '>';
    });
    if (!plain || !bytes.startsWith("/admin/products?")) {
        return "/admin/products";
    }
    return bytes;
}

QString loggable(const QString& text) {
    QString out = text.left(64);
    for (QChar& ch : out) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) {
            ch = u'?';
        }
    }
    return out;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        default:
            return "Error";
    }
}

}  // namespace

QByteArray AdminRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

QByteArray AdminReply::serialised() const {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [key, value] : headers) {
        out += key + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

// ---------------------------------------------------------------------------

AdminImportBody::AdminImportBody(const QByteArray& boundary)
    : reader_(std::make_unique<MultipartReader>(boundary)) {
    reader_->partBegins = [this](const QByteArray& name, const QByteArray& fileName) {
        inFile_ = name == "file" && !fileName.isEmpty();
        currentField_ = nullptr;
        if (inFile_) {
            if (file_) {
                error_ = QStringLiteral("more than one file");
                return false;
            }
            file_ = std::make_unique<QTemporaryFile>();
            if (!file_->open()) {
                error_ = u"cannot store the upload: " + file_->errorString();
                return false;
            }
        } else if (!fields_.contains(name) && fields_.size() < 8) {
            currentField_ = &fields_[name];
        }
        return true;
    };
    reader_->partData = [this](QByteArrayView data) {
        if (inFile_) {
            if (file_->write(data.data(), data.size()) != data.size()) {
                error_ = u"cannot store the upload: " + file_->errorString();
                return false;
            }
        } else if (currentField_ != nullptr) {
            if (currentField_->size() + data.size() > kMaxFieldBytes) {
                error_ = QStringLiteral("a form field is too long");
                return false;
            }
            currentField_->append(data.data(), data.size());
        }
        return true;
    };
}

AdminImportBody::~AdminImportBody() = default;

bool AdminImportBody::feed(QByteArrayView piece) {
    const bool ok = reader_->feed(piece);
    if (!ok && error_.isEmpty()) {
        error_ = QStringLiteral("the upload is not well-formed multipart/form-data");
    }
    return ok;
}

bool AdminImportBody::finished() const {
    return reader_->finished();
}

QString AdminImportBody::field(const QByteArray& name) const {
    return QString::fromUtf8(fields_.value(name));
}

QTemporaryFile* AdminImportBody::file() {
    if (file_) {
        file_->flush();
        file_->seek(0);
    }
    return file_.get();
}

// ---------------------------------------------------------------------------

AdminPages::AdminPages(ProductStore& store, ProductService& service)
    : store_(store), service_(service) {}

bool AdminPages::serves(const QString& path) {
    return path == u"/admin" || path.startsWith(u"/admin/");
}

QByteArray AdminPages::cookieToken(const AdminRequest& request) const {
    for (const auto& [key, value] : request.headers) {
        if (key.compare("cookie", Qt::CaseInsensitive) != 0) {
            continue;
        }
        for (const QByteArray& item : value.split(';')) {
            const QByteArray trimmed = item.trimmed();
            if (trimmed.startsWith(QByteArray(QByteArray(kCookieName) + '='))) {
                return trimmed.mid(qstrlen(kCookieName) + 1);
            }
        }
    }
    return {};
}

AdminSession* AdminPages::sessionOf(const AdminRequest& request) {
    const QByteArray token = cookieToken(request);
    AdminSession* session = token.isEmpty() ? nullptr : sessions_.find(token, clock());
    if (session == nullptr) {
        return nullptr;
    }
    // The account may have been removed or given a new password since
    // (user remove, user passwd, or another session): then this one is over.
    const std::optional<QByteArray> hash = store_.passwordHash(session->user);
    if (!hash || !AdminSessions::sameToken(*hash, session->passwordHash)) {
        sessions_.remove(token);
        return nullptr;
    }
    return session;
}

AdminReply AdminPages::html(int status, const QString& title, const QString& body,
                            AdminSession* session) {
    QString content;
    if (session != nullptr && !session->notice.isEmpty()) {
        content = u"<p class=\"notice\">" + escape(std::exchange(session->notice, {})) + u"</p>";
    }
    AdminReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    reply.body = AdminHtml::page(title, content + body, session ? session->user : QString(),
                                 session ? session->csrfToken : QByteArray());
    return reply;
}

AdminReply AdminPages::redirect(const QByteArray& location) {
    AdminReply reply;
    reply.status = 303;
    reply.headers = {{"Location", location}, {"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = "See " + location + '\n';
    return reply;
}

AdminReply AdminPages::refused(const QString& why) {
    if (refusedLog_.tick()) {
        qCWarning(lcServer, "Admin form refused: %s (%llu so far)", qUtf8Printable(why),
                  refusedLog_.count());
    }
    return html(403, QStringLiteral("Not done"),
                u"<p class=\"error\">" + escape(why) +
                    u". Nothing was changed.</p><p><a href=\"/admin/\">Back to the admin "
                    u"page</a> (log in again if asked).</p>");
}

AdminReply AdminPages::handle(const AdminRequest& request) {
    AdminReply reply;
    if (request.method == "GET") {
        reply = get(request, sessionOf(request));
    } else if (request.method == "POST") {
        reply = post(request);
    } else {
        reply = html(405, QStringLiteral("Not allowed"), u"<p>Only GET and POST.</p>"_qs);
        reply.headers.append(AdminHeader{"Allow", "GET, POST"});
    }
    secure(reply, request.path == u"/admin/style.css" || request.path == u"/admin/icon.svg");
    return reply;
}

void AdminPages::secure(AdminReply& reply, bool cacheable) {
    reply.headers.append(AdminHeader{"Content-Security-Policy", AdminHtml::kContentSecurityPolicy});
    reply.headers.append(AdminHeader{"X-Content-Type-Options", "nosniff"});
    reply.headers.append(AdminHeader{"X-Frame-Options", "DENY"});
    reply.headers.append(AdminHeader{"Referrer-Policy", "same-origin"});
    if (!cacheable) {
        reply.headers.append(AdminHeader{"Cache-Control", "no-store"});
    }
}

AdminReply AdminPages::get(const AdminRequest& request, AdminSession* session) {
    const QString& path = request.path;
    if (path == u"/admin") {
        AdminReply reply = redirect("/admin/");
        reply.status = 301;
        return reply;
    }
    if (path == u"/admin/style.css") {
        return {200, {{"Content-Type", "text/css; charset=utf-8"}}, AdminHtml::styleSheet()};
    }
    if (path == u"/admin/icon.svg") {
        return {200, {{"Content-Type", "image/svg+xml"}}, AdminHtml::icon()};
    }
    if (path != u"/admin/" && path != u"/admin/products" && path != u"/admin/import" &&
        path != u"/admin/delete" && path != u"/admin/export" && path != u"/admin/account") {
        return html(404, QStringLiteral("Not found"),
                    u"<p><a href=\"/admin/\">The admin page</a></p>"_qs);
    }
    if (session == nullptr) {
        if (path != u"/admin/") {
            return redirect("/admin/");
        }
        return loginPage({}, 200);
    }
    if (path == u"/admin/products") {
        return productsPage(request, *session);
    }
    if (path == u"/admin/import") {
        return importPage(*session);
    }
    if (path == u"/admin/delete") {
        return deletePage(request, *session);
    }
    if (path == u"/admin/export") {
        return exportFile(*session);
    }
    if (path == u"/admin/account") {
        return accountPage(*session);
    }
    return unknownPage(*session);
}

AdminReply AdminPages::deletePage(const AdminRequest& request, AdminSession& session) {
    // A question first: deleting cannot be undone, and the page has no scripts to ask.
    const QHash<QString, QString> query = formFields(request.query);
    const QString barcode = query.value(QStringLiteral("barcode"));
    const QByteArray back = backTo(query.value(QStringLiteral("back")));
    const std::optional<QString> name = store_.productName(barcode);
    if (!name) {
        session.notice = u"No product " + barcode + u" to delete.";
        return redirect(back);
    }
    const QString code = escape(barcode);
    const QString body =
        u"<p>Delete <span class=\"code\">" + code + u"</span>, \u201C" + escape(*name) +
        u"\u201D? A lookup of it will then get <code>FAILED</code>.</p>"
        u"<form method=\"post\" action=\"/admin/delete\" class=\"row\">" +
        AdminHtml::csrfField(session.csrfToken) +
        u"<input type=\"hidden\" name=\"barcode\" value=\"" + code +
        u"\"><input type=\"hidden\" name=\"back\" value=\"" + escape(QString::fromLatin1(back)) +
        u"\"><button type=\"submit\" class=\"danger\">Delete it</button> <a href=\"" +
        escape(QString::fromLatin1(back)) + u"\">Keep it</a></form>";
    return html(200, QStringLiteral("Delete a product"), body, &session);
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

AdminReply AdminPages::loginPage(const QString& error, int status) {
    QString body;
    if (!error.isEmpty()) {
        body += u"<p class=\"error\">" + escape(error) + u"</p>";
    }
    body +=
        u"<form method=\"post\" action=\"/admin/login\" class=\"login\" "
        u"accept-charset=\"utf-8\">"
        u"<label for=\"user\">User name</label>"
        u"<input id=\"user\" name=\"user\" type=\"text\" autocomplete=\"username\" required>"
        u"<label for=\"password\">Password</label>"
        u"<input id=\"password\" name=\"password\" type=\"password\" "
        u"autocomplete=\"current-password\" required>"
        u"<p><button type=\"submit\">Log in</button></p></form>";
    return html(status, QStringLiteral("Log in"), body);
}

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
    const bool uncounted = total > ProductStore::kMaxCounted;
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
                u"\">Delete\u2026</button></form></div>";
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

AdminReply AdminPages::importPage(AdminSession& session) {
    const QString body =
        QStringLiteral(
            "<p>A <code>barcode,name</code> CSV file (UTF-8, header line optional) or the Open "
            "Food Facts export (tab-separated), up to %1 MB. Known barcodes are renamed.</p>")
            .arg(kMaxUploadBytes / (qint64{1024} * 1024)) +
        u"<form method=\"post\" action=\"/admin/import\" enctype=\"multipart/form-data\" "
        u"class=\"row\">" +
        AdminHtml::csrfField(session.csrfToken) +
        u"<input type=\"file\" name=\"file\" required aria-label=\"CSV file\">"
        u"<button type=\"submit\">Import</button></form>";
    return html(200, QStringLiteral("Import products"), body, &session);
}

AdminSession* AdminPages::checkedSession(const AdminRequest& request, const QString& csrf,
                                         std::optional<AdminReply>& refusal) {
    AdminSession* session = sessionOf(request);
    if (session == nullptr) {
        refusal = refused(QStringLiteral("Your session has ended"));
        return nullptr;
    }
    // A browser names the page a form came from; it must be one of ours.
    const QByteArray origin =
        QByteArray(request.tls ? "https://" : "http://") + request.header("host");
    const QByteArray sentOrigin = request.header("origin");
    const QByteArray referer = request.header("referer");
    if ((!sentOrigin.isEmpty() && sentOrigin.compare(origin, Qt::CaseInsensitive) != 0) ||
        (sentOrigin.isEmpty() && !referer.isEmpty() &&
         !referer.toLower().startsWith(QByteArray(origin.toLower() + '/')))) {
        refusal = refused(QStringLiteral("The form came from another site"));
        return nullptr;
    }
    if (!AdminSessions::sameToken(csrf.toLatin1(), session->csrfToken)) {
        refusal = refused(QStringLiteral("The form is out of date"));
        return nullptr;
    }
    return session;
}

AdminReply AdminPages::post(const AdminRequest& request) {
    const QString& path = request.path;
    if (path == u"/admin/import") {
        // Small enough to have arrived whole: read it as the streamed one is.
        AdminImportBody body(MultipartReader::boundaryOf(request.header("content-type")));
        if (std::optional<AdminReply> refusal = checkImport(request)) {
            return *refusal;
        }
        body.feed(request.body);
        return finishImport(request, body);
    }
    const QHash<QString, QString> form = formFields(request.body);
    if (path == u"/admin/login") {
        return logIn(request, form);
    }
    std::optional<AdminReply> refusal;
    AdminSession* session = checkedSession(request, form.value(QStringLiteral("csrf")), refusal);
    if (session == nullptr) {
        return *refusal;
    }
    const QString barcode = form.value(QStringLiteral("barcode"));
    const QString name = form.value(QStringLiteral("name"));
    const QByteArray back = backTo(form.value(QStringLiteral("back")));
    if (path == u"/admin/logout") {
        sessions_.remove(cookieToken(request));
        AdminReply reply = redirect("/admin/");
        reply.headers.append(AdminHeader{"Set-Cookie", QByteArray(kCookieName) +
                                                           "=; Path=/admin/; Max-Age=0; HttpOnly; "
                                                           "SameSite=Strict" +
                                                           (request.tls ? "; Secure" : "")});
        return reply;
    }
    if (path == u"/admin/name" || path == u"/admin/rename") {
        QString problem = ProductProtocol::barcodeProblem(barcode);
        if (problem.isEmpty()) {
            problem = ProductProtocol::nameProblem(name);
        }
        if (!problem.isEmpty()) {
            session->notice = u"Not saved: " + problem + u'.';
        } else if (!store_.saveProduct(barcode, name)) {
            session->notice = u"Not saved: database error: " + store_.lastError();
        } else {
            session->notice = u"Saved " + barcode + u" as \u201C" + name + u"\u201D.";
            if (changeLog_.tick()) {
                qCInfo(lcServer, "%s named %s on the admin page (%llu changes so far)",
                       qUtf8Printable(loggable(session->user)), qUtf8Printable(loggable(barcode)),
                       changeLog_.count());
            }
        }
        return redirect(path == u"/admin/name" ? QByteArray("/admin/") : back);
    }
    if (path == u"/admin/password") {
        return changePassword(request, *session, form);
    }
    if (path == u"/admin/dismiss") {
        session->notice = store_.dismissUnknown(barcode)
                              ? QString(u"Dismissed " + barcode + u'.')
                              : QString(u"No unknown barcode " + barcode + u" to dismiss.");
        return redirect("/admin/");
    }
    if (path == u"/admin/dismiss-all") {
        session->notice = store_.dismissAllUnknown()
                              ? QStringLiteral("Dismissed every unknown barcode.")
                              : QString(u"Not dismissed: database error: " + store_.lastError());
        return redirect("/admin/");
    }
    if (path == u"/admin/delete") {
        if (store_.removeProduct(barcode)) {
            session->notice = u"Deleted " + barcode + u'.';
            if (changeLog_.tick()) {
                qCInfo(lcServer, "%s deleted %s on the admin page (%llu changes so far)",
                       qUtf8Printable(loggable(session->user)), qUtf8Printable(loggable(barcode)),
                       changeLog_.count());
            }
        } else {
            session->notice = u"No product " + barcode + u" to delete.";
        }
        return redirect(back);
    }
    return html(404, QStringLiteral("Not found"), {}, session);
}

AdminReply AdminPages::logIn(const AdminRequest& request, const QHash<QString, QString>& form) {
    const QByteArray sentOrigin = request.header("origin");
    const QByteArray origin =
        QByteArray(request.tls ? "https://" : "http://") + request.header("host");
    if (!sentOrigin.isEmpty() && sentOrigin.compare(origin, Qt::CaseInsensitive) != 0) {
        return refused(QStringLiteral("The form came from another site"));
    }
    const QString user = form.value(QStringLiteral("user"));
    switch (service_.logIn(user, form.value(QStringLiteral("password")), request.peer, store_)) {
        case ProductService::Login::Throttled:
            return loginPage(QStringLiteral("Too many failed logins from your address: wait a "
                                            "minute, then try again."),
                             429);
        case ProductService::Login::Refused:
            return loginPage(QStringLiteral("Wrong user name or password."), 403);
        case ProductService::Login::Accepted:
            break;
    }
    const QByteArray token =
        sessions_.create(user, store_.passwordHash(user).value_or(QByteArray()), clock());
    AdminReply reply = redirect("/admin/");
    reply.headers.append(AdminHeader{"Set-Cookie", QByteArray(kCookieName) + '=' + token +
                                                       "; Path=/admin/; HttpOnly; SameSite=Strict" +
                                                       (request.tls ? "; Secure" : "")});
    return reply;
}

std::optional<AdminReply> AdminPages::checkImport(const AdminRequest& head) {
    if (MultipartReader::boundaryOf(head.header("content-type")).isEmpty()) {
        return html(400, QStringLiteral("Not imported"),
                    u"<p class=\"error\">The upload must be multipart/form-data.</p>"_qs);
    }
    bool known = false;
    const qint64 length = head.header("content-length").toLongLong(&known);
    if (!known || length < 0) {
        return html(411, QStringLiteral("Not imported"),
                    u"<p class=\"error\">The upload must state its length.</p>"_qs);
    }
    if (length > kMaxUploadBytes) {
        return html(413, QStringLiteral("Not imported"),
                    QStringLiteral("<p class=\"error\">The file is larger than %1 MB.</p>")
                        .arg(kMaxUploadBytes / (qint64{1024} * 1024)));
    }
    // The form token comes with the body; the rest is checked before it is read.
    std::optional<AdminReply> refusal;
    AdminSession* session = sessionOf(head);
    if (session == nullptr) {
        return refused(QStringLiteral("Your session has ended"));
    }
    checkedSession(head, QString::fromLatin1(session->csrfToken), refusal);
    return refusal;
}

AdminReply AdminPages::finishImport(const AdminRequest& head, AdminImportBody& body) {
    std::optional<AdminReply> refusal;
    AdminSession* session = checkedSession(head, body.field("csrf"), refusal);
    if (session == nullptr) {
        return *refusal;
    }
    QTemporaryFile* file = body.file();
    if (!body.finished() || file == nullptr) {
        session->notice =
            u"Not imported: " +
            (body.error().isEmpty() ? QStringLiteral("no file came with the form") : body.error());
        return redirect("/admin/import");
    }
    const ProductTransfer::ImportResult result = ProductTransfer::importProducts(*file, store_);
    session->notice = QStringLiteral("Imported %1 products, skipped %2 rows.")
                          .arg(result.imported)
                          .arg(result.skipped);
    if (!result.ok) {
        session->notice += u" The import stopped: " + result.error;
    }
    qCInfo(lcServer, "%s imported %lld products on the admin page, skipped %lld rows",
           qUtf8Printable(loggable(session->user)), static_cast<long long>(result.imported),
           static_cast<long long>(result.skipped));
    return redirect("/admin/import");
}
