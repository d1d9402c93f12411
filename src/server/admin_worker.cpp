#include "server/admin_worker.h"

#include <QSemaphore>

AdminWorker::AdminWorker(ProductService& service, QObject* parent)
    : QObject(parent),
      service_(service),
      worker_(QStringLiteral("admin"), 1, kMaxQueued),
      importer_(QStringLiteral("admin-import"), 1, 1) {}

AdminWorker::~AdminWorker() {
    stop();
}

bool AdminWorker::start(const StoreWorkers::Opener& opener, QString* error) {
    return worker_.start(opener, error) && importer_.start(opener, error);
}

void AdminWorker::stop() {
    importer_.stop();  // a running import ends first
    // The pages go on their own thread, before its connection.
    worker_.post([this](ProductStore&) { pages_.reset(); });
    worker_.stop();
}

AdminPages& AdminWorker::pages(ProductStore& store) {
    if (!pages_) {
        pages_ = std::make_unique<AdminPages>(store, service_);
        pages_->importRunner = [this](std::function<void(ProductStore&)> work) {
            return importer_.post(std::move(work));
        };
    }
    return *pages_;
}

AdminReply AdminWorker::busy() {
    AdminReply reply{503,
                     {{"Content-Type", "text/plain; charset=utf-8"}, {"Retry-After", "5"}},
                     "The admin page is busy: try again in a moment.\n"};
    AdminPages::secure(reply, false);
    return reply;
}

void AdminWorker::handle(const AdminRequest& request, const Done& done) {
    if (!worker_.run(
            this, [this, request](ProductStore& store) { return pages(store).handle(request); },
            done)) {
        done(busy());
    }
}

void AdminWorker::checkImport(const AdminRequest& head, const Checked& done) {
    if (!worker_.run(
            this, [this, head](ProductStore& store) { return pages(store).checkImport(head); },
            done)) {
        done(busy());
    }
}

void AdminWorker::finishImport(const AdminRequest& head,
                               const std::shared_ptr<AdminImportBody>& body, const Done& done) {
    if (!worker_.run(
            this,
            [this, head, body](ProductStore& store) {
                return pages(store).finishImport(head, *body);
            },
            done)) {
        done(busy());
    }
}

void AdminWorker::withPages(const std::function<void(AdminPages&)>& work) {
    QSemaphore finished;
    worker_.post([&](ProductStore& store) {
        work(pages(store));
        finished.release();
    });
    finished.acquire();
}
