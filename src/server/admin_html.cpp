/*
 * Builds the admin page's markup as strings and bytes: an HTML escape, the hidden form-token
 * field, the frame of every page, the icon and the style sheet. page assembles a document in this
 * order: an optional self-reload meta tag, the escaped title, then, for a logged-in user, a menu
 * and a logout form that carries csrfField, and last the caller's body inside main. Every text
 * placed here passes through escape, except body, which callers must hand over as finished HTML.
 * icon and styleSheet return fixed literals that the request handler serves at their admin paths.
 */
#include "server/admin_html.h"

namespace AdminHtml {

QString escape(const QString& text) {
    // Qt's escaping covers & < > "; an apostrophe is escaped too, for
    // attributes in single quotes.
    return text.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

QString csrfField(const QByteArray& csrfToken) {
    // The token is read as Latin-1 and escaped, so any byte in it lands in the double-quoted value
    // attribute without ending it.
    return u"<input type=\"hidden\" name=\"csrf\" value=\"" +
           escape(QString::fromLatin1(csrfToken)) + u"\">";
}

QByteArray page(const QString& title, const QString& body, const QString& user,
                const QByteArray& csrfToken, int refreshSeconds) {
    QString html = u"<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"_qs;
    // Zero or a negative count adds no refresh tag, so the default call makes a page that never
    // reloads.
    if (refreshSeconds > 0) {
        html += QStringLiteral("<meta http-equiv=\"refresh\" content=\"%1\">").arg(refreshSeconds);
    }
    html +=
        u"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        u"<title>" +
        escape(title) +
        u" \u2013 wedgecast products</title>"
        u"<link rel=\"icon\" href=\"/admin/icon.svg\">"
        u"<link rel=\"stylesheet\" href=\"/admin/style.css\"></head><body>";
    // An empty user means no session, as on the login page: no menu and no logout form, so no
    // token is needed.
    if (!user.isEmpty()) {
        html +=
            u"<header><nav><a href=\"/admin/\">Unknown barcodes</a> "
            u"<a href=\"/admin/products\">Products</a> "
            u"<a href=\"/admin/import\">Import</a></nav>"
            u"<form method=\"post\" action=\"/admin/logout\" class=\"logout\">" +
            csrfField(csrfToken) + u"<a href=\"/admin/account\" title=\"Your account\">" +
            escape(user) + u"</a> <button type=\"submit\">Log out</button></form></header>";
    }
    // The title is escaped a second time here for the heading; body goes in raw.
    html += u"<main><h1>" + escape(title) + u"</h1>" + body + u"</main></body></html>\n";
    // Encoded to UTF-8 to match the charset meta tag at the top.
    return html.toUtf8();
}

QByteArray icon() {
    return QByteArrayLiteral(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
        "<rect width=\"16\" height=\"16\" fill=\"#fff\"/>"
        "<path d=\"M2 2h1v12H2zM4 2h2v12H4zM7 2h1v12H7zM9 2h2v12H9zM12 2h1v12h-1zM14 2h1v12h-1z\" "
        "fill=\"#234\"/></svg>\n");
}

QByteArray styleSheet() {
    return QByteArrayLiteral(
        "*{box-sizing:border-box}\n"
        "body{margin:0;font:16px/1.4 system-ui,sans-serif;color:#222;background:#f6f6f4}\n"
        "header{display:flex;flex-wrap:wrap;justify-content:space-between;align-items:center;"
        "gap:.5em;padding:.5em 1em;background:#234;color:#fff}\n"
        "header a{color:#fff;margin-right:1em;text-decoration:none;font-weight:600}\n"
        "header a:hover{text-decoration:underline}\n"
        ".logout span{margin-right:.5em}\n"
        "main{max-width:60em;margin:0 auto;padding:1em}\n"
        "h1{font-size:1.4em;margin:.3em 0 .8em}\n"
        ".notice{padding:.6em .8em;background:#e4f2e4;border-left:4px solid #3a3}\n"
        ".error{padding:.6em .8em;background:#f8e2e2;border-left:4px solid #c33}\n"
        ".item{background:#fff;border:1px solid #ddd;border-radius:6px;padding:.7em;"
        "margin:.6em 0}\n"
        ".item .code{font-family:monospace;font-size:1.1em;font-weight:600;"
        "overflow-wrap:anywhere}\n"
        ".item .meta{color:#666;font-size:.9em}\n"
        "form.row{display:flex;flex-wrap:wrap;gap:.4em;margin-top:.4em}\n"
        "form.row input[type=text],form.row input[type=search]{flex:1 1 12em;min-width:0}\n"
        "input,button{font:inherit;padding:.45em .6em;border:1px solid #999;border-radius:4px}\n"
        "button{background:#2a5d9f;color:#fff;border-color:#2a5d9f;cursor:pointer}\n"
        "button.danger{background:#b33;border-color:#b33}\n"
        "label.pick{display:inline-block;margin:.3em 0}\n"
        "label{display:block;margin:.6em 0 .2em}\n"
        ".login{max-width:22em}\n"
        ".login input{width:100%}\n"
        ".pages{display:flex;gap:1em;margin:1em 0}\n"
        "@media (max-width:30em){main{padding:.6em}header a{margin-right:.6em}}\n");
}

}  // namespace AdminHtml
