// The admin page for people, under /admin/: log in with an account of the
// user table, name the unknown barcodes, search, rename and delete products,
// import a CSV file. Server-rendered HTML without scripts; every POST needs
// the session's form token and, when the browser names one, our own origin.
// Network-free: requests come in as values, so every rule is tested directly.
#pragma once

#include "common/log_throttle.h"
#include "server/admin_import_progress.h"
#include "server/admin_sessions.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

class MultipartReader;
class ProductService;
class ProductStore;
class QTemporaryFile;

using AdminHeader = QPair<QByteArray, QByteArray>;
using AdminHeaders = QList<AdminHeader>;

struct AdminRequest {
    QByteArray method;  // "GET", "POST", ...
    QString path;
    QByteArray query;  // form-encoded, as on the wire
    AdminHeaders headers;
    QByteArray body;
    QHostAddress peer;
    bool tls = false;

    // The first header of that name (any letter case); empty when missing.
    QByteArray header(QByteArrayView name) const;
};

struct AdminReply {
    int status = 200;
    AdminHeaders headers;
    QByteArray body;

    // The whole HTTP/1.1 response, for a connection that closes after it.
    QByteArray serialised() const;
};

// The body of an import as it arrives: form fields kept (small), the file
// written to a temporary file.
class AdminImportBody {
  public:
    static constexpr qsizetype kMaxFieldBytes = 4096;

    explicit AdminImportBody(const QByteArray& boundary);
    ~AdminImportBody();
    bool feed(QByteArrayView piece);
    bool finished() const;
    QString field(const QByteArray& name) const;
    // The uploaded file, at its start; nullptr when none came.
    QTemporaryFile* file();
    // The file, at its start, taken out of the body (for an import that
    // goes on after the body is gone); nullptr when none came.
    std::shared_ptr<QTemporaryFile> takeFile();
    // The file's name on the sender's side.
    QString fileName() const { return fileName_; }
    QString error() const { return error_; }

  private:
    std::unique_ptr<MultipartReader> reader_;
    std::unique_ptr<QTemporaryFile> file_;
    QHash<QByteArray, QByteArray> fields_;
    QByteArray* currentField_ = nullptr;
    bool inFile_ = false;
    QString fileName_;
    QString error_;
};

class AdminPages {
  public:
    static constexpr qint64 kMaxUploadBytes = qint64{64} * 1024 * 1024;
    static constexpr int kPageSize = 50;
    static constexpr int kUnknownShown = 200;
    static constexpr char kCookieName[] = "wedgecast_admin";
    // How often the import page reloads itself while an import runs.
    static constexpr int kImportRefreshSeconds = 2;

    AdminPages(ProductStore& store, ProductService& service);

    // True for the paths this page serves.
    static bool serves(const QString& path);

    AdminReply handle(const AdminRequest& request);

    // The import arrives streamed: these check its head before the body is
    // read (a refusal when it must not go on), then reply once it is in.
    std::optional<AdminReply> checkImport(const AdminRequest& head);
    AdminReply finishImport(const AdminRequest& head, AdminImportBody& body);

    // Adds the headers every admin reply carries.
    static void secure(AdminReply& reply, bool cacheable);

    AdminSessions& sessions() { return sessions_; }

    // Runs an import's work on a thread of its own (so the pages answer
    // meanwhile); false when it cannot take it. Unset: the import runs
    // before finishImport returns.
    using ImportRunner = std::function<bool(std::function<void(ProductStore&)> work)>;
    ImportRunner importRunner;

    // For tests: the clock (milliseconds since the epoch).
    std::function<qint64()> clock = [] { return QDateTime::currentMSecsSinceEpoch(); };

  private:
    AdminReply get(const AdminRequest& request, AdminSession* session);
    AdminReply post(const AdminRequest& request);
    AdminReply logIn(const AdminRequest& request, const QHash<QString, QString>& form);
    // The session of a POST that passed the cross-site checks, or a refusal.
    AdminSession* checkedSession(const AdminRequest& request, const QString& csrf,
                                 std::optional<AdminReply>& refusal);

    AdminReply loginPage(const QString& error, int status);
    AdminReply unknownPage(AdminSession& session);
    AdminReply productsPage(const AdminRequest& request, AdminSession& session);
    AdminReply importPage(AdminSession& session);
    AdminReply deletePage(const AdminRequest& request, AdminSession& session);
    AdminReply exportFile(AdminSession& session);
    // The signed-in user's account (admin_account.cpp): a new password.
    AdminReply accountPage(AdminSession& session, const QString& error = {}, int status = 200);
    AdminReply changePassword(const AdminRequest& request, AdminSession& session,
                              const QHash<QString, QString>& form);
    AdminReply html(int status, const QString& title, const QString& body,
                    AdminSession* session = nullptr, int refreshSeconds = 0);
    static AdminReply redirect(const QByteArray& location);
    AdminReply refused(const QString& why);

    AdminSession* sessionOf(const AdminRequest& request);
    QByteArray cookieToken(const AdminRequest& request) const;

    ProductStore& store_;
    ProductService& service_;
    AdminSessions sessions_;
    LogThrottle refusedLog_, changeLog_;
    // Shared with the import's thread, which may outlive the pages.
    std::shared_ptr<AdminImportProgress> imports_ = std::make_shared<AdminImportProgress>();
};
