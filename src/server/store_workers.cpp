/*
 * Runs database jobs on pools of threads that each own one store connection, and hands their
 * results back to a QObject's thread. StoreWorkers::start opens one connection per thread and
 * waits until every opener has returned. post() pushes jobs onto one shared deque under mutex_,
 * work() pops and runs them on the worker threads, and drain() waits on idle_ until the deque is
 * empty and busy_ is zero. Mailbox gathers the result calls for one context object into a single
 * queued event. StorePools groups a reader pool, a single writer and a bounded password pool, and
 * fixes the order in which they start, stop and drain.
 */
#include "server/store_workers.h"

#include "server/postgres_product_store.h"
#include "server/server_log.h"
#include "server/sqlite_product_store.h"

#include <QHash>
#include <QThread>

namespace {

// Calls waiting for one context object's thread. The mutex guards `calls`, because workers append
// to it while that thread empties it.
struct Box {
    std::mutex mutex;
    std::vector<std::function<void()>> calls;
};

// One box per context object, made on first use and kept with it.
Box& boxOf(QObject* context) {
    // The map is shared by every delivering thread and by the destroyed handler, so each access
    // takes boxesMutex.
    static std::mutex boxesMutex;
    static QHash<QObject*, std::shared_ptr<Box>> boxes;
    std::lock_guard lock(boxesMutex);
    // operator[] inserts a null pointer for an unknown context, and the next lines fill it once.
    std::shared_ptr<Box>& box = boxes[context];
    if (!box) {
        box = std::make_shared<Box>();
        // Connected only when the box is made, so each context gets a single handler.
        QObject::connect(context, &QObject::destroyed, [context] {
            std::lock_guard lock(boxesMutex);
            boxes.remove(context);
        });
    }
    return *box;
}

}  // namespace

void Mailbox::deliver(QObject* context, std::function<void()> call) {
    Box& box = boxOf(context);
    bool first = false;
    {
        std::lock_guard lock(box.mutex);
        // An empty list before this push means no event is pending for this box, so this call must
        // post one.
        first = box.calls.empty();
        box.calls.push_back(std::move(call));
    }
    if (!first) {
        return;  // the event posted for the first one runs this one too
    }
    // Runs on the context's thread. It takes the whole batch under the lock and runs it unlocked,
    // so calls delivered meanwhile start a new batch and a new event. Example: three deliveries
    // before the event runs; only the first posts, and all three run in order.
    QMetaObject::invokeMethod(
        context,
        [&box] {
            std::vector<std::function<void()>> calls;
            {
                std::lock_guard lock(box.mutex);
                calls.swap(box.calls);
            }
            for (auto& call : calls) {
                call();
            }
        },
        Qt::QueuedConnection);
}

// A thread count below 1 becomes 1. A maxQueued of 0 means no bound (see post).
StoreWorkers::StoreWorkers(QString name, int threads, qsizetype maxQueued)
    : name_(std::move(name)), threadCount_(std::max(1, threads)), maxQueued_(maxQueued) {}

StoreWorkers::~StoreWorkers() {
    // Joins the threads, so no job outlives the object.
    stop();
}

bool StoreWorkers::start(const Opener& opener, QString* error) {
    // Each connection is opened on its own thread, which alone uses it.
    std::mutex opened;
    std::condition_variable openedChanged;
    // Counts openers still running; it is guarded by `opened` and waited on below.
    int pending = threadCount_;
    QString firstError;
    for (int i = 0; i < threadCount_; ++i) {
        threads_.emplace_back([&, this, i] {
            QThread::currentThread()->setObjectName(name_ + QString::number(i));
            QString why;
            // The opener runs on the worker thread, so each connection is made on the thread that
            // uses it.
            std::unique_ptr<ProductStore> store = opener(&why);
            {
                std::lock_guard lock(opened);
                // Only the first failure's message is kept. A thread whose opener fails ends
                // without serving jobs.
                if (!store && firstError.isEmpty()) {
                    firstError = why;
                }
                --pending;
            }
            openedChanged.notify_all();
            if (store) {
                // Returns only once stop() has set stopping_ and the queue is empty.
                work(*store);
            }
        });
    }
    std::unique_lock lock(opened);
    // Waits for all openers, failed or not, before judging success.
    openedChanged.wait(lock, [&] { return pending == 0; });
    if (!firstError.isEmpty()) {
        *error = firstError;
        // stop() joins every thread, including those that opened a connection and now wait for
        // jobs.
        lock.unlock();
        stop();
        return false;
    }
    return true;
}

void StoreWorkers::stop() {
    {
        // Set under mutex_ so that a worker cannot check its wait predicate, miss the flag and
        // then sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) {
        // Workers finish the jobs still queued before they return (see work), so this blocks until
        // the queue is empty. A second stop() joins nothing, because threads_ is cleared.
        thread.join();
    }
    threads_.clear();
}

bool StoreWorkers::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        // Example: with maxQueued_ 16 and 16 jobs waiting, the 17th is refused; jobs already taken
        // by a worker no longer count. Once stopping, every post fails.
        if (stopping_ || (maxQueued_ > 0 && static_cast<qsizetype>(queue_.size()) >= maxQueued_)) {
            return false;
        }
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
    return true;
}

void StoreWorkers::drain() {
    std::unique_lock lock(mutex_);
    // Counts jobs being run as well as queued ones, so it returns only after the last job has
    // finished.
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
}

void StoreWorkers::work(ProductStore& store) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Wakes for a job or for stop. Jobs left when stopping are still taken, one per turn of
        // the loop.
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
            return;  // stopping, and nothing left to do
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        // The job is marked running before the lock drops, so drain() cannot see an empty queue
        // and return early.
        ++busy_;
        lock.unlock();
        job(store);
        job = nullptr;  // what it holds goes on this thread, outside the lock
        lock.lock();
        --busy_;
        // Only the worker that leaves the pool both empty and idle wakes drain().
        if (queue_.empty() && busy_ == 0) {
            idle_.notify_all();
        }
    }
}

int StorePools::defaultReaders() {
    // Example: 8 cores give 4 readers, and 1 core gives 2.
    return std::clamp(QThread::idealThreadCount(), 2, 4);
}

int StorePools::defaultPasswordCheckers() {
    // Example: 8 cores give 2 checkers, 2 or 3 cores give 1, and 1 core gives 1 (0 is clamped up).
    return std::clamp(QThread::idealThreadCount() / 2, 1, 2);
}

// The writer has one thread, so writes run one at a time in posting order. Only the password pool
// has a bound on its queue.
StorePools::StorePools()
    : readers(QStringLiteral("reader"), defaultReaders()),
      writer(QStringLiteral("writer"), 1),
      passwords(QStringLiteral("password"), defaultPasswordCheckers(), kPasswordQueue) {}

bool StorePools::start(const StoreWorkers::Opener& opener, QString* error) {
    // Stops at the first pool that fails: later pools are not started, and the failed pool has
    // already stopped itself.
    return readers.start(opener, error) && writer.start(opener, error) &&
           passwords.start(opener, error);
}

void StorePools::stop() {
    passwords.stop();
    readers.stop();
    writer.stop();
}

void StorePools::drain() {
    // A reader's or checker's result may queue a write: the writer goes last.
    passwords.drain();
    readers.drain();
    writer.drain();
}

StoreWorkers::Opener sqliteOpener(const QString& path) {
    // The path is copied into the opener, which each worker thread calls once. A failed open
    // yields null, with `error` set by the store.
    return [path](QString* error) -> std::unique_ptr<ProductStore> {
        auto store = std::make_unique<SqliteProductStore>();
        if (!store->open(path, error)) {
            return nullptr;
        }
        return store;
    };
}

StoreWorkers::Opener postgresOpener(const QString& uri, const QByteArray& password) {
    // Like sqliteOpener, with the URI and password copied into the opener.
    return [uri, password](QString* error) -> std::unique_ptr<ProductStore> {
        auto store = std::make_unique<PostgresProductStore>();
        if (!store->open(uri, password, error)) {
            return nullptr;
        }
        return store;
    };
}
