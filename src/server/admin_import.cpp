// The admin page's import: its page, the upload's body as it arrives, and
// the import once it is in.
#include "server/admin_form.h"
#include "server/admin_html.h"
#include "server/admin_pages.h"
#include "server/multipart_reader.h"
#include "server/product_transfer.h"
#include "server/server_log.h"

#include <QTemporaryFile>

using AdminHtml::escape;
using namespace AdminForm;

// Wires the multipart reader's callbacks: the part named "file" streams into a temporary file, and
// other parts collect into fields_ for later lookup by field().
AdminImportBody::AdminImportBody(const QByteArray& boundary)
    : reader_(std::make_unique<MultipartReader>(boundary)) {
    reader_->partBegins = [this](const QByteArray& name, const QByteArray& fileName) {
        // A file input left empty arrives with no file name, so it falls through to the field
        // branch instead of opening a file.
        inFile_ = name == "file" && !fileName.isEmpty();
        currentField_ = nullptr;
        if (inFile_) {
            // Returning false stops the reader; feed then keeps this message, because error_ is no
            // longer empty.
            if (file_) {
                error_ = QStringLiteral("more than one file");
                return false;
            }
            fileName_ = QString::fromUtf8(fileName);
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
            // A short write counts as a failure as well as an error.
            if (file_->write(data.data(), data.size()) != data.size()) {
                error_ = u"cannot store the upload: " + file_->errorString();
                return false;
            }
        } else if (currentField_ != nullptr) {
            // The limit applies to the field's total so far, including this piece.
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
    // The generic message applies only when no callback gave a reason for stopping.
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

// Flushing before rewinding makes size() include buffered data and lets a reader start at byte 0.
// finishImport relies on both.
QTemporaryFile* AdminImportBody::file() {
    if (file_) {
        file_->flush();
        file_->seek(0);
    }
    return file_.get();
}

// Ownership moves out, after which file() returns null. A shared_ptr lets the closure that
// captures it be copied.
std::shared_ptr<QTemporaryFile> AdminImportBody::takeFile() {
    if (file() == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<QTemporaryFile>(file_.release());
}

namespace {

// For example, 120 imported and 3 skipped gives "Imported 120 products, skipped 3 rows.", followed
// by the stop reason if the import failed.
QString outcome(const ProductTransfer::ImportResult& result) {
    QString text = QStringLiteral("Imported %1 products, skipped %2 rows.")
                       .arg(result.imported)
                       .arg(result.skipped);
    if (!result.ok) {
        text += u" The import stopped: " + result.error;
    }
    return text;
}

QString megabytes(qint64 bytes) {
    // Binary megabytes with one decimal: 1572864 bytes gives "1.5 MB".
    return QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1) + u" MB";
}

// While an import runs: how far it got, on a page that reloads itself.
QString progressText(const AdminImportProgress::State& state) {
    // With 512000 of 2048000 bytes read, this is 25. A zero total yields 0 instead of dividing by
    // zero.
    const int percent =
        state.totalBytes > 0 ? static_cast<int>(state.bytesRead * 100 / state.totalBytes) : 0;
    QString text = u"<p class=\"notice\" role=\"status\">Importing <b>" + escape(state.fileName) +
                   u"</b> (by " + escape(state.user) + u", since " + when(state.started) + u"): " +
                   counted(state.imported, u"product"_qs) + u" imported, " +
                   counted(state.skipped, u"row"_qs) + u" skipped, " + QString::number(percent) +
                   u" % of " + megabytes(state.totalBytes) + u" read";
    if (const qint64 rows = state.estimatedRows(); rows > 0) {
        text += u" (about " + counted(rows, u"row"_qs) + u" in all)";
    }
    return text +
           u".</p><p>This page shows the import's progress until it ends; the other pages "
           u"can be used meanwhile.</p>";
}

}  // namespace

// While an import runs, the page shows only its progress and reloads itself. Otherwise it shows
// the last result, if any, above the upload form.
AdminReply AdminPages::importPage(AdminSession& session) {
    const AdminImportProgress::State state = imports_->state();
    if (state.running) {
        return html(200, QStringLiteral("Import products"), progressText(state), &session,
                    kImportRefreshSeconds);
    }
    QString last;
    if (state.result) {
        last = u"<p class=\""_qs + (state.result->ok ? u"notice" : u"error") +
               u"\" role=\"status\">Last import, <b>" + escape(state.fileName) + u"</b> (by " +
               escape(state.user) + u", " + when(state.started) + u"): " +
               escape(outcome(*state.result)) + u"</p>";
    }
    const QString body =
        last +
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

// Runs on the request head before the body is read. An empty result means the upload may proceed.
// The checks go from cheapest to session-bound.
std::optional<AdminReply> AdminPages::checkImport(const AdminRequest& head) {
    if (MultipartReader::boundaryOf(head.header("content-type")).isEmpty()) {
        return html(400, QStringLiteral("Not imported"),
                    u"<p class=\"error\">The upload must be multipart/form-data.</p>"_qs);
    }
    bool known = false;
    // A missing or non-numeric header fails the conversion, so the request is refused with 411.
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
    if (const AdminImportProgress::State state = imports_->state(); state.running) {
        return html(409, QStringLiteral("Not imported"),
                    u"<p class=\"error\">An import (by " + escape(state.user) +
                        u") is running: try again when it has ended.</p>");
    }
    // The form token comes with the body; the rest is checked before it is read.
    std::optional<AdminReply> refusal;
    AdminSession* session = sessionOf(head);
    if (session == nullptr) {
        return refused(QStringLiteral("Your session has ended"));
    }
    // The session's own token is passed, so the token comparison always matches. Only the session
    // and the origin are tested here. The real token is compared in finishImport, once the body
    // has delivered it.
    checkedSession(head, QString::fromLatin1(session->csrfToken), refusal);
    return refusal;
}

AdminReply AdminPages::finishImport(const AdminRequest& head, AdminImportBody& body) {
    std::optional<AdminReply> refusal;
    // The form token is taken from the parsed body's csrf field.
    AdminSession* session = checkedSession(head, body.field("csrf"), refusal);
    if (session == nullptr) {
        return *refusal;
    }
    QTemporaryFile* file = body.file();
    // Covers a body that was cut short or stopped by a callback, as well as a form with no file
    // part. The reason goes to the session notice.
    if (!body.finished() || file == nullptr) {
        session->notice =
            u"Not imported: " +
            (body.error().isEmpty() ? QStringLiteral("no file came with the form") : body.error());
        return redirect("/admin/import");
    }
    // This can still fail if another upload began its import after this one passed checkImport.
    if (!imports_->begin(session->user, body.fileName(), file->size(),
                         QDateTime::fromMSecsSinceEpoch(clock(), Qt::UTC))) {
        session->notice = QStringLiteral("Not imported: another import is running.");
        return redirect("/admin/import");
    }
    // The import reads the file from its own thread, after the body is gone.
    auto work = [progress = imports_, file = body.takeFile(),
                 user = session->user](ProductStore& store) {
        const ProductTransfer::ImportResult result = ProductTransfer::importProducts(
            *file, store, [&progress](qint64 bytesRead, qint64 rows, qint64 skipped) {
                // Each progress report is forwarded to advance, so the import page shows it from
                // any tab.
                progress->advance(bytesRead, rows, skipped);
            });
        progress->finish(result);
        qCInfo(lcServer, "%s imported %lld products on the admin page, skipped %lld rows%s",
               qUtf8Printable(loggable(user)), static_cast<long long>(result.imported),
               static_cast<long long>(result.skipped),
               result.ok ? "" : qUtf8Printable(u": the import stopped: " + result.error));
    };
    // Without a runner, the import runs inline before the reply. With one, a false return means
    // the work was not taken, and progress is ended so that a later import can begin.
    if (!importRunner) {
        work(store_);
    } else if (!importRunner(work)) {
        imports_->finish({false, QStringLiteral("the server is busy"), 0, 0});
    }
    // The reply is the same in every case: the import page then shows either the progress or the
    // result.
    return redirect("/admin/import");
}
