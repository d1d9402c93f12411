// The admin page on a thread of its own, with its own connection to the
// store: its searches, imports and password checks never hold up the event
// thread. Requests queue (a bounded queue: beyond it, "busy"); each reply
// comes back on the event thread. An upload's import runs on one more
// thread, with a connection of its own, so the pages answer meanwhile.
#pragma once

#include "server/admin_pages.h"
#include "server/store_workers.h"

#include <QObject>
#include <functional>
#include <memory>
#include <optional>

class AdminWorker : public QObject {
    Q_OBJECT

  public:
    static constexpr qsizetype kMaxQueued = 64;

    explicit AdminWorker(ProductService& service, QObject* parent = nullptr);
    ~AdminWorker() override;

    // Opens the thread's connection with `opener`. False with `error` set.
    bool start(const StoreWorkers::Opener& opener, QString* error);
    // Finishes the queued requests, then ends the thread.
    void stop();

    using Done = std::function<void(const AdminReply& reply)>;
    using Checked = std::function<void(const std::optional<AdminReply>& refusal)>;
    // As AdminPages::handle, checkImport and finishImport; `done` runs on
    // this object's thread. A full queue answers "busy" at once.
    void handle(const AdminRequest& request, const Done& done);
    void checkImport(const AdminRequest& head, const Checked& done);
    void finishImport(const AdminRequest& head, const std::shared_ptr<AdminImportBody>& body,
                      const Done& done);

    // For tests: runs `work` with the pages on their thread, and waits.
    void withPages(const std::function<void(AdminPages&)>& work);

    static AdminReply busy();

  private:
    // The pages, made on the worker thread with its connection.
    AdminPages& pages(ProductStore& store);

    ProductService& service_;
    StoreWorkers worker_;
    StoreWorkers importer_;
    std::unique_ptr<AdminPages> pages_;  // used on the worker thread only
};
