// Helpers for tests that run the built libvpn_api.so and the vpnsim tool.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vpnsim/vpn_api.h"

namespace vpnsim_test {

namespace fs = std::filesystem;

inline std::string LibDir()
{
    // An unset variable gives an empty string, so the callers' paths then start at the root of the
    // file system, as in "/vpnsim".
    const char* dir = std::getenv("CORVANE_LIB_DIR");
    return dir != nullptr ? dir : "";
}

// Owns one scratch directory: made in the constructor, removed with its contents in the
// destructor. If it could not be made, path() is empty.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "vpnsim-test-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so it needs the writable data(), and
        // `pattern` holds the real name afterwards.
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The overload with an error code does not report file system errors by throwing, which in
        // a destructor would end the process.
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    // The name may hold several parts: tmp / "other/network" gives <path>/other/network. Nothing
    // is created.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// An exit code of -1 means that the command could not be started or did not end by a normal exit.
struct ToolResult {
    int exit_code = -1;
    std::string out;
};

inline std::string Quote(const std::string& arg)
{
    std::string quoted = "'";
    // Inside single quotes the shell treats no character as special, so a quote in the argument
    // has to close the string, add an escaped quote and open it again: it's becomes 'it'\''s'.
    // Line breaks and spaces pass through unchanged.
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Runs build/root/lib/vpnsim with the arguments; captures its standard output.
inline ToolResult RunTool(const std::vector<std::string>& args)
{
    std::string command = Quote(LibDir() + "/vpnsim");
    for (const auto& arg : args) command += " " + Quote(arg);
    command += " 2>/dev/null";
    ToolResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    // The pipe is read until it ends, before pclose waits for the process; a tool with much output
    // would otherwise block on a full pipe.
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    int status = pclose(pipe);
    // pclose returns a wait status, not an exit code, so the code has to be extracted from it.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Splits at line feeds. A final line feed adds no empty line, so "a\nb" and "a\nb\n" both give two
// lines, while "a\n\nb" gives three with an empty one in the middle.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its line feed; `end` is then the text's size, and start = end + 1
        // stops the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data)
{
    // The stream is flushed and closed on return, so a tool started afterwards sees the whole
    // data.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// Sets or clears an environment variable for the test's life.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        // The old value is copied before the change, because setenv or unsetenv may invalidate the
        // pointer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        // `had_` tells a variable that was set to an empty string from one that was not set at
        // all.
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

// One node of a network: a private copy of the built library, loaded with the
// node's environment, so several nodes live in one test process.
class LoadedNode {
public:
    // `network` or `node` null: the variable is left unset.
    LoadedNode(const std::string& scratch, const char* network, const char* node)
    {
        // dlopen returns the already loaded library when it is given the same file again, so two
        // nodes would share its globals. A numbered directory gives every node a file of its own.
        std::string dir = scratch + "/lib-" + std::to_string(counter_++);
        fs::create_directories(dir);
        path_ = dir + "/libvpn_api.so";
        fs::copy_file(LibDir() + "/libvpn_api.so", path_, fs::copy_options::overwrite_existing);
        // Both variables stay in place until the constructor returns, which covers the load and
        // the entry calls, and then get their former values back.
        ScopedEnv net("CORVANE_VPN_NETWORK", network);
        ScopedEnv own("CORVANE_VPN_NODE", node);
        // RTLD_LOCAL keeps the symbols of one copy from being used to resolve those of a copy
        // loaded later.
        handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) {
            // ADD_FAILURE marks the test as failed but does not stop it; the API pointers stay
            // null after this return.
            ADD_FAILURE() << dlerror();
            return;
        }
        auto get_vpn = reinterpret_cast<GetVpnApiFunc>(dlsym(handle_, "GetVpnApi"));
        auto get_mail = reinterpret_cast<GetCorvaneApiFunc>(dlsym(handle_, "GetCorvaneApi"));
        auto get_crypt = reinterpret_cast<GetEncryptionApiFunc>(dlsym(handle_, "GetEncryptionApi"));
        auto get_version = reinterpret_cast<GetCorvaneApiVersionFunc>(dlsym(handle_, "GetCorvaneApiVersion"));
        if (!get_vpn || !get_mail || !get_crypt || !get_version) {
            ADD_FAILURE() << "entry missing";
            return;
        }
        // The first entry call reads the environment.
        vpn = get_vpn();
        mail = get_mail();
        crypt = get_crypt();
        version = get_version();
    }
    ~LoadedNode()
    {
        // Unloads the library's code, so functions obtained from this node must not be called
        // after it is gone.
        if (handle_ != nullptr) dlclose(handle_);
    }
    // A copy would close the same handle a second time.
    LoadedNode(const LoadedNode&) = delete;
    LoadedNode& operator=(const LoadedNode&) = delete;

    VpnApi* vpn = nullptr;
    OrvkCorvaneApi* mail = nullptr;
    EncryptionApi* crypt = nullptr;
    int32_t version = 0;

private:
    static inline int counter_ = 0;
    std::string path_;
    void* handle_ = nullptr;
};

// Collects the events of one subscription and lets the test wait for them.
class EventLog {
public:
    // `context` must be the EventLog given at subscription, and the log must outlive the last
    // callback.
    static void Callback(void* context, uint32_t event) { static_cast<EventLog*>(context)->Add(event); }

    void Add(uint32_t event)
    {
        // Both vectors grow under one lock, so the same index in Events() and Threads() refers to
        // the same event.
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        threads_.push_back(std::this_thread::get_id());
        changed_.notify_all();
    }

    // Waits until at least `count` events arrived (at most `limit`).
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60))
    {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait, so events that came before the call count
        // too. The result is false if the limit passes first.
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }

    std::vector<uint32_t> Events()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    std::vector<std::thread::id> Threads()
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<uint32_t> events_;
    std::vector<std::thread::id> threads_;
};

} // namespace vpnsim_test
