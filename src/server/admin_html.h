// The admin page's HTML: escaping of every text that goes into it, the
// frame of each page and its style sheet. No scripts anywhere.
#pragma once

#include <QByteArray>
#include <QString>

namespace AdminHtml {

// `text` fit for HTML content and quoted attribute values.
QString escape(const QString& text);

// A whole page: `title` (escaped here) and `body` (HTML already). `user`
// non-empty shows the menu and the logout button with `csrfToken`. A page
// with `refreshSeconds` reloads itself after that long (no script needed).
QByteArray page(const QString& title, const QString& body, const QString& user = {},
                const QByteArray& csrfToken = {}, int refreshSeconds = 0);

// The hidden field that carries a session's form token.
QString csrfField(const QByteArray& csrfToken);

// The page's icon (barcode bars), served at /admin/icon.svg.
QByteArray icon();

// The style sheet, served at /admin/style.css.
QByteArray styleSheet();

// Headers of every admin reply: no scripts, no framing, forms only to ourselves.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; style-src 'self'; img-src 'self'; form-action 'self'; "
    "frame-ancestors 'none'; base-uri 'none'";

}  // namespace AdminHtml
