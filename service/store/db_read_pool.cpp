#include "store/db_read_pool.h"

#include <sqlite3.h>

#include "core/logger.h"

namespace cv::db {

ReadPool::ReadPool(std::string path, size_t limit) : path_(std::move(path)), limit_(limit == 0 ? 1 : limit) {}

ReadPool::~ReadPool()
{
    std::unique_lock guard(lock_);
    // Every lease ends with the call that took it, and the store outlives its calls.
    returned_.wait(guard, [this] { return idle_.size() == open_; });
    idle_.clear();
}

std::unique_ptr<Db> ReadPool::Open()
{
    auto db = std::make_unique<Db>();
    if (!db->Open(path_, true)) {
        return {};
    }
    // As on the store's own connection: a cached list of a big folder stays out of memory.
    db->Exec("PRAGMA temp_store=1");
    return db;
}

ReadPool::Lease ReadPool::Acquire()
{
    std::unique_ptr<Db> db;
    {
        std::unique_lock guard(lock_);
        returned_.wait(guard, [this] { return !idle_.empty() || open_ < limit_ || failed_; });
        if (!idle_.empty()) {
            db = std::move(idle_.back());
            idle_.pop_back();
        } else if (failed_) {
            return {};
        } else {
            ++open_;
        }
    }
    if (!db) {
        db = Open();
        if (!db) {
            LOG_ERROR("Failed to open a reading connection to '{}'; reads use the store's own", path_);
            std::lock_guard guard(lock_);
            --open_;
            failed_ = true;
            returned_.notify_all();
            return {};
        }
    }
    // Deferred: the snapshot is taken at the first read and kept until the lease ends.
    // Both ends are prepared statements of the connection: parsed on every call they were a
    // measurable part of a short read.
    try {
        db->Prepare("BEGIN")->exec();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to begin a read: {} (sql: {})", e.what(), e.getErrorStr());
        Release(std::move(db));
        return {};
    }
    return Lease(this, std::move(db));
}

void ReadPool::Release(std::unique_ptr<Db> db)
{
    try {
        if (sqlite3_get_autocommit(db->GetDatabase().getHandle()) == 0) {
            db->Prepare("COMMIT")->exec();
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to end a read: {} (sql: {})", e.what(), e.getErrorStr());
        // A connection that can not end its transaction would keep an old snapshot.
        db.reset();
    }
    std::lock_guard guard(lock_);
    if (db) {
        idle_.push_back(std::move(db));
    } else {
        --open_;
    }
    returned_.notify_all();
}

size_t ReadPool::OpenCount()
{
    std::lock_guard guard(lock_);
    return open_;
}

} // namespace cv::db
