// Connections that only read the store, beside the one that writes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/db.h"

namespace cv::db {

// A recursive mutex that knows whether the calling thread holds it.
class OwnedRecursiveMutex {
public:
    void lock()
    {
        mutex_.lock();
        if (depth_++ == 0) {
            owner_.store(std::this_thread::get_id());
        }
    }
    bool try_lock()
    {
        if (!mutex_.try_lock()) {
            return false;
        }
        if (depth_++ == 0) {
            owner_.store(std::this_thread::get_id());
        }
        return true;
    }
    void unlock()
    {
        if (--depth_ == 0) {
            owner_.store(std::thread::id());
        }
        mutex_.unlock();
    }
    // Only the owner ever stores its own id, so no other thread can see it here.
    bool HeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

private:
    std::recursive_mutex mutex_;
    int depth_ = 0; // touched by the owner only
    std::atomic<std::thread::id> owner_{};
};

// Read-only connections to one file, each lent to one thread at a time inside a read
// transaction: what it reads is one committed state of the file, never a change under way,
// and the transaction ends when the connection comes back, so no reader holds the log's
// checkpoint back for longer than one call.
class ReadPool {
public:
    // At most `limit` connections; more readers wait for one to come back.
    ReadPool(std::string path, size_t limit);
    ~ReadPool();
    ReadPool(const ReadPool&) = delete;
    ReadPool& operator=(const ReadPool&) = delete;

    class Lease {
    public:
        Lease() = default;
        Lease(ReadPool* pool, std::unique_ptr<Db> db) : pool_(pool), db_(std::move(db)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease()
        {
            if (db_) {
                pool_->Release(std::move(db_));
            }
        }
        explicit operator bool() const { return db_ != nullptr; }
        Db& operator*() const { return *db_; }
        Db* operator->() const { return db_.get(); }

    private:
        ReadPool* pool_ = nullptr;
        std::unique_ptr<Db> db_;
    };

    // A connection in an open read transaction; empty when none could be opened (the caller
    // then reads elsewhere).
    Lease Acquire();

    // Connections opened so far (idle or lent).
    size_t OpenCount();

private:
    std::unique_ptr<Db> Open();
    void Release(std::unique_ptr<Db> db);

    const std::string path_;
    const size_t limit_;
    std::mutex lock_;
    std::condition_variable returned_;
    // Idle connections, the most recently used last: one client paging through a folder keeps
    // meeting the connection that holds its cached list.
    std::vector<std::unique_ptr<Db>> idle_;
    size_t open_ = 0;
    bool failed_ = false;
};

} // namespace cv::db
