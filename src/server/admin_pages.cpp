/*
 * Turns parsed admin HTTP requests into replies. handle dispatches by method to get or post, then
 * adds the security headers from secure to every reply. A session comes from a cookie looked up in
 * sessions_ and is dropped once the account's stored password hash no longer matches the one kept
 * at login. Every POST except login and the streamed import goes through checkedSession: a live
 * session, an Origin or Referer from this host, and a csrf field equal to the session's token.
 * Changes report back through session->notice, which html shows once on the page reached by the
 * 303 redirect.
 */
#include "server/admin_pages.h"

#include "server/admin_form.h"
#include "server/admin_html.h"
#include "server/multipart_reader.h"
#include "server/product_protocol.h"
#include "server/product_service.h"
#include "server/product_store.h"
#include "server/server_log.h"

using AdminHtml::escape;
using namespace AdminForm;

namespace {

// Statuses not listed get the phrase "Error", so a 409 from checkImport is sent as "HTTP/1.1 409
// Error".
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

// The first header whose name matches, ignoring case, wins. An absent header gives an empty array.
QByteArray AdminRequest::header(QByteArrayView name) const {
    for (const auto& [key, value] : headers) {
        if (QByteArrayView(key).compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

// Headers go out in the order they were appended. The length is always computed here and the
// connection is always closed, so callers never set either.
QByteArray AdminReply::serialised() const {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    for (const auto& [key, value] : headers) {
        out += key + ": " + value + "\r\n";
    }
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
    return out + body;
}

AdminPages::AdminPages(ProductStore& store, ProductService& service)
    : store_(store), service_(service) {}

bool AdminPages::serves(const QString& path) {
    // "/admin" and anything under "/admin/" match, but "/administrator" does not.
    return path == u"/admin" || path.startsWith(u"/admin/");
}

// Every Cookie header is scanned, each split on ';' and trimmed. The first item starting with the
// cookie name and '=' gives its value: "a=1; <name>=xyz" yields "xyz".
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
    // An empty token skips the lookup. The clock is passed so that find can judge expiry.
    AdminSession* session = token.isEmpty() ? nullptr : sessions_.find(token, clock());
    if (session == nullptr) {
        return nullptr;
    }
    // The account may have been removed or given a new password since
    // (user remove, user passwd, or another session): then this one is over.
    const std::optional<QByteArray> hash = store_.passwordHash(session->user);
    // A missing account or a changed hash ends the session here, so its cookie stops working on
    // the next request.
    if (!hash || !AdminSessions::sameToken(*hash, session->passwordHash)) {
        sessions_.remove(token);
        return nullptr;
    }
    return session;
}

AdminReply AdminPages::html(int status, const QString& title, const QString& body,
                            AdminSession* session, int refreshSeconds) {
    QString content;
    if (session != nullptr && !session->notice.isEmpty()) {
        // std::exchange clears the notice as it reads it, so each notice appears on exactly one
        // page.
        content = u"<p class=\"notice\">" + escape(std::exchange(session->notice, {})) + u"</p>";
    }
    AdminReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    // Without a session the page has no menu or logout form.
    reply.body = AdminHtml::page(title, content + body, session ? session->user : QString(),
                                 session ? session->csrfToken : QByteArray(), refreshSeconds);
    return reply;
}

AdminReply AdminPages::redirect(const QByteArray& location) {
    AdminReply reply;
    // A 303 makes the browser follow up with a GET, so reloading the result page does not resend
    // the form.
    reply.status = 303;
    reply.headers = {{"Location", location}, {"Content-Type", "text/plain; charset=utf-8"}};
    reply.body = "See " + location + '\n';
    return reply;
}

AdminReply AdminPages::refused(const QString& why) {
    // tick decides whether this refusal is logged, so repeated refusals do not flood the log. The
    // reply is a 403 in every case.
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
    // Only the style sheet and icon may be cached. Every other reply, pages included, gets
    // no-store.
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
        // The bare "/admin" is sent permanently to "/admin/", which the cookie's Path covers.
        reply.status = 301;
        return reply;
    }
    if (path == u"/admin/style.css") {
        return {200, {{"Content-Type", "text/css; charset=utf-8"}}, AdminHtml::styleSheet()};
    }
    if (path == u"/admin/icon.svg") {
        return {200, {{"Content-Type", "image/svg+xml"}}, AdminHtml::icon()};
    }
    // Unknown paths get a 404 even without a session, before any login redirect.
    if (path != u"/admin/" && path != u"/admin/products" && path != u"/admin/import" &&
        path != u"/admin/delete" && path != u"/admin/export" && path != u"/admin/account") {
        return html(404, QStringLiteral("Not found"),
                    u"<p><a href=\"/admin/\">The admin page</a></p>"_qs);
    }
    if (session == nullptr) {
        // Without a session, only "/admin/" shows the login form. Every other known page sends the
        // browser there.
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
    // Only "/admin/" is left at this point.
    return unknownPage(*session);
}

// The status lets a failed login answer with 403 or 429 while still showing the form.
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
    // An Origin must equal that string, ignoring case. Without one, a Referer must start with it
    // followed by '/'. With neither, the request goes on to the token check.
    if ((!sentOrigin.isEmpty() && sentOrigin.compare(origin, Qt::CaseInsensitive) != 0) ||
        (sentOrigin.isEmpty() && !referer.isEmpty() &&
         !referer.toLower().startsWith(QByteArray(origin.toLower() + '/')))) {
        refusal = refused(QStringLiteral("The form came from another site"));
        return nullptr;
    }
    // The form's value is compared as Latin-1 bytes against the token the session was given.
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
    // Login needs no form token, because there is no session yet to hold one.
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
        // The cookie is cleared with the same Path, SameSite and Secure attributes it was set
        // with, so the browser replaces it. Max-Age=0 then makes the browser drop it.
        sessions_.remove(cookieToken(request));
        AdminReply reply = redirect("/admin/");
        reply.headers.append(AdminHeader{"Set-Cookie", QByteArray(kCookieName) +
                                                           "=; Path=/admin/; Max-Age=0; HttpOnly; "
                                                           "SameSite=Strict" +
                                                           (request.tls ? "; Secure" : "")});
        return reply;
    }
    // Both paths save the same way. Only the redirect differs: "/admin/name" returns to the
    // unknown-barcode list, rename to the back page.
    if (path == u"/admin/name" || path == u"/admin/rename") {
        // The barcode is checked first. The name is checked only if the barcode passes, so the
        // notice names one problem.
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
            // As with refusals, tick only decides whether this change is logged.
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
        // All repeated barcode fields are read, not just the first. At most kPageSize are acted
        // on.
        const QStringList barcodes = formValues(request.body, QStringLiteral("barcode"));
        QStringList deleted;
        for (const QString& code : barcodes.mid(0, kPageSize)) {
            if (store_.removeProduct(code)) {
                deleted.append(code);
                if (changeLog_.tick()) {
                    qCInfo(lcServer, "%s deleted %s on the admin page (%llu changes so far)",
                           qUtf8Printable(loggable(session->user)), qUtf8Printable(loggable(code)),
                           changeLog_.count());
                }
            }
        }
        // One deletion names the code. Several give a count and the list. None lists the codes
        // that were asked for.
        if (deleted.size() == 1) {
            session->notice = u"Deleted " + deleted[0] + u'.';
        } else if (!deleted.isEmpty()) {
            session->notice = u"Deleted " + counted(deleted.size(), QStringLiteral("product")) +
                              u": " + deleted.join(u", ") + u'.';
        } else {
            session->notice = u"No product " + barcodes.join(u", ") + u" to delete.";
        }
        return redirect(back);
    }
    // Reached only after the session and token checks pass, so the 404 page still shows the menu.
    return html(404, QStringLiteral("Not found"), {}, session);
}

AdminReply AdminPages::logIn(const AdminRequest& request, const QHash<QString, QString>& form) {
    // Only Origin is checked here, not Referer: there is no session token yet to compare.
    const QByteArray sentOrigin = request.header("origin");
    const QByteArray origin =
        QByteArray(request.tls ? "https://" : "http://") + request.header("host");
    if (!sentOrigin.isEmpty() && sentOrigin.compare(origin, Qt::CaseInsensitive) != 0) {
        return refused(QStringLiteral("The form came from another site"));
    }
    const QString user = form.value(QStringLiteral("user"));
    // Throttled and Refused each return the login form with their own status. Only Accepted goes
    // on to create a session.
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
    // The session keeps the password hash as it is now, so sessionOf ends it after a password
    // change. A missing account stores an empty hash.
    const QByteArray token =
        sessions_.create(user, store_.passwordHash(user).value_or(QByteArray()), clock());
    AdminReply reply = redirect("/admin/");
    // HttpOnly keeps the token out of scripts, and SameSite=Strict keeps it off cross-site
    // requests. Secure is added only over TLS so plain-HTTP setups still get the cookie back.
    reply.headers.append(AdminHeader{"Set-Cookie", QByteArray(kCookieName) + '=' + token +
                                                       "; Path=/admin/; HttpOnly; SameSite=Strict" +
                                                       (request.tls ? "; Secure" : "")});
    return reply;
}
