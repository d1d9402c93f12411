// The admin page's account page: the signed-in user gives their account a
// new password (their other sessions end with the old one).
#include "server/admin_html.h"
#include "server/admin_pages.h"
#include "server/password_hash.h"
#include "server/product_service.h"
#include "server/product_store.h"
#include "server/server_commands.h"
#include "server/server_log.h"

using AdminHtml::escape;

AdminReply AdminPages::accountPage(AdminSession& session, const QString& error, int status) {
    QString body;
    if (!error.isEmpty()) {
        body += u"<p class=\"error\">" + escape(error) + u"</p>";
    }
    body += u"<p>Signed in as <span class=\"code\">" + escape(session.user) +
            u"</span>. A new password ends your other sessions; registrations from "
            u"wedgecast need it too.</p>"
            u"<form method=\"post\" action=\"/admin/password\" class=\"login\" "
            u"accept-charset=\"utf-8\">" +
            AdminHtml::csrfField(session.csrfToken) +
            u"<input type=\"text\" name=\"user\" value=\"" + escape(session.user) +
            u"\" autocomplete=\"username\" hidden>"
            u"<label for=\"current\">Current password</label>"
            u"<input id=\"current\" name=\"current\" type=\"password\" "
            u"autocomplete=\"current-password\" required>"
            u"<label for=\"new\">New password</label>"
            u"<input id=\"new\" name=\"new\" type=\"password\" autocomplete=\"new-password\" "
            u"minlength=\"" +
            QString::number(ServerCommands::kMinPasswordChars) +
            u"\" required>"
            u"<label for=\"again\">New password again</label>"
            u"<input id=\"again\" name=\"again\" type=\"password\" "
            u"autocomplete=\"new-password\" required>"
            u"<p><button type=\"submit\">Change password</button></p></form>";
    return html(status, QStringLiteral("Your account"), body, &session);
}

AdminReply AdminPages::changePassword(const AdminRequest& request, AdminSession& session,
                                      const QHash<QString, QString>& form) {
    const QString fresh = form.value(QStringLiteral("new"));
    if (fresh != form.value(QStringLiteral("again"))) {
        return accountPage(session, QStringLiteral("The new passwords differ."), 400);
    }
    QString problem = ServerCommands::credentialProblem(fresh, "password", 1024);
    if (problem.isEmpty() && fresh.size() < ServerCommands::kMinPasswordChars) {
        problem = QStringLiteral("the password is shorter than %1 characters")
                      .arg(ServerCommands::kMinPasswordChars);
    }
    if (!problem.isEmpty()) {
        return accountPage(session, u"Not changed: " + problem + u'.', 400);
    }
    // The current password, through the same slow-down as logins.
    switch (
        service_.logIn(session.user, form.value(QStringLiteral("current")), request.peer, store_)) {
        case ProductService::Login::Throttled:
            return accountPage(session,
                               QStringLiteral("Too many failed logins from your address: wait a "
                                              "minute, then try again."),
                               429);
        case ProductService::Login::Refused:
            return accountPage(session, QStringLiteral("The current password is wrong."), 403);
        case ProductService::Login::Accepted:
            break;
    }
    const QByteArray hash = PasswordHash::hash(fresh);
    if (hash.isEmpty() || !store_.setPasswordHash(session.user, hash)) {
        return accountPage(session, u"Not changed: database error: " + store_.lastError(), 500);
    }
    session.passwordHash = hash;  // this session goes on; the others end
    session.notice = QStringLiteral("Your password is changed.");
    qCInfo(lcServer, "%s changed their password on the admin page",
           qUtf8Printable(session.user.left(64)));
    return redirect("/admin/account");
}
