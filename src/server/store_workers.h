// Threads that do the server's database work, each with its own connection
// to the store, so the event thread only speaks HTTP: a lookup never waits
// behind a write, an import or a password hash. Jobs wait in one queue per
// group of threads (bounded when asked); a job's result goes back to the
// thread of a context object as a queued call. Context objects must outlive
// the workers (stop() or destruction comes first).
#pragma once

#include "server/product_store.h"

#include <QMetaObject>
#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Calls handed to the thread of a context object, in order. Under load many
// arrive between two turns of that thread's event loop: they share one
// queued event rather than one each.
class Mailbox {
  public:
    static void deliver(QObject* context, std::function<void()> call);
};

class StoreWorkers {
  public:
    using Opener = std::function<std::unique_ptr<ProductStore>(QString* error)>;
    using Job = std::function<void(ProductStore&)>;

    // `threads` threads; at most `maxQueued` jobs wait (0: no bound).
    StoreWorkers(QString name, int threads, qsizetype maxQueued = 0);
    ~StoreWorkers();
    StoreWorkers(const StoreWorkers&) = delete;
    StoreWorkers& operator=(const StoreWorkers&) = delete;

    // Starts the threads, each opening its connection with `opener`. False
    // with `error` set when a connection cannot be opened.
    bool start(const Opener& opener, QString* error);
    // Runs the jobs already queued, then ends the threads.
    void stop();

    // Queues `job`; false when the queue is full (the job is dropped).
    bool post(Job job);
    // Runs `work(store)` on a worker, then `done(result)` on the thread of `context`.
    template <typename Work, typename Done>
    bool run(QObject* context, Work work, Done done) {
        return post(
            [context, work = std::move(work), done = std::move(done)](ProductStore& store) mutable {
                auto result = work(store);
                Mailbox::deliver(context,
                                 [done = std::move(done), result = std::move(result)]() mutable {
                                     done(std::move(result));
                                 });
            });
    }
    // Waits until every job queued so far has run.
    void drain();

    int threads() const { return threadCount_; }

  private:
    void work(ProductStore& store);

    QString name_;
    int threadCount_;
    qsizetype maxQueued_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<Job> queue_;
    int busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The server's groups of workers: readers (lookups, never waiting for a
// writer), the one writer, and the password checkers (few at once, a short
// queue: beyond it a registration is told the server is busy).
struct StorePools {
    static constexpr qsizetype kPasswordQueue = 16;

    // Password checkers: half the cores (each check keeps one busy for
    // ~0.1 s), 1 or 2, so lookups keep a core.
    static int defaultPasswordCheckers();

    // Readers: a small pool, at least 2, at most 4.
    static int defaultReaders();

    StorePools();
    bool start(const StoreWorkers::Opener& opener, QString* error);
    void stop();
    // Waits until all three queues are empty.
    void drain();

    StoreWorkers readers;
    StoreWorkers writer;
    StoreWorkers passwords;
};

// Opens the SQLite file at `path` (for StoreWorkers::start).
StoreWorkers::Opener sqliteOpener(const QString& path);

// Connects to the PostgreSQL database at `uri`, with `password` when not
// empty (for StoreWorkers::start).
StoreWorkers::Opener postgresOpener(const QString& uri, const QByteArray& password);
