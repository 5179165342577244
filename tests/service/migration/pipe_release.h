// For tests that hand a named pipe to code that must not open it: an open of a
// pipe waits for a writer, so a regression would hang the test. This guard,
// after a minute without being dismissed, opens the pipe for writing once,
// which lets the waiting open return, and remembers that it had to.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace cv::test {

class PipeRelease {
public:
    explicit PipeRelease(std::string path) : path_(std::move(path))
    {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (done_changed_.wait_for(lock, std::chrono::minutes(1), [this] { return done_; })) return;
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            released_ = true;
        });
    }
    ~PipeRelease()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_changed_.notify_all();
        thread_.join();
    }
    PipeRelease(const PipeRelease&) = delete;
    PipeRelease& operator=(const PipeRelease&) = delete;

    // Whether an open had to be let go: the code under test waited on the pipe.
    bool Released()
    {
        std::lock_guard lock(mutex_);
        return released_;
    }

private:
    const std::string path_;
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    bool released_ = false;
    std::thread thread_;
};

} // namespace cv::test
