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
