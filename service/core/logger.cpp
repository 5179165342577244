/*
 * Routes finished log lines to per-name files in the work directory. A thread's current name comes
 * from its innermost LogNameScope, or from a per-thread default entry when there is none;
 * GetLogFileHandle resolves that entry to a file handle and caches it there. Threads using the
 * same name share a handle through a registry of weak pointers, so the file closes when its last
 * holder lets go. If the directory or file cannot be opened, the line is dropped without telling
 * the caller.
 */
#include "core/logger.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>

#include "core/file_utils.h"

namespace cv {
namespace {

std::atomic<LogLevel> g_log_level{kDefaultLogLevel};
std::atomic<const char*> g_log_name{kDefaultLogName};

class LogFileRegistry {
public:
    std::shared_ptr<impl::LogFileHandle> GetOrCreate(const char* name, const char* extension)
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(name);
        if (it != files_.end()) {
            if (auto live = it->second.lock()) return live;
        }
        auto handle = std::make_shared<impl::LogFileHandle>(name, extension);
        // A handle without a file is not remembered, so the next request tries again.
        if (handle->file != nullptr) files_[name] = handle;
        return handle;
    }

    // Called from the handle's destructor, when its weak pointer has already expired.
    void Forget(const char* name)
    {
        std::lock_guard lock(mutex_);
        auto it = files_.find(name);
        // Another thread may already have registered a fresh handle under this name.
        if (it != files_.end() && it->second.expired()) files_.erase(it);
    }

private:
    std::mutex mutex_;
    // Keyed by name alone, so a live handle is returned whatever extension is asked for.
    // std::less<> allows lookup by const char* without building a string.
    std::map<std::string, std::weak_ptr<impl::LogFileHandle>, std::less<>> files_;
};

// Never destroyed: threads still running at process exit may release handles late.
LogFileRegistry& Registry()
{
    static auto* registry = new LogFileRegistry;
    return *registry;
}

// Uses std::filesystem directly because CreateDirectories writes a log line, which would re-enter
// GetLogDir while its call_once is still running. Returns an empty string when the path exists but
// is not a directory, or cannot be created.
std::string ComputeLogDir()
{
    namespace fs = std::filesystem;
    const fs::path dir = GetPlatformWorkDir();
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (fs::exists(status)) return fs::is_directory(status) ? dir.string() : std::string();
    ec.clear();
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return {};
    return dir.string();
}

thread_local impl::LogScopeEntry* t_innermost = nullptr;
// A plain bool has no destructor, so it can still be read after DefaultEntry is destroyed; lines
// logged that late outside a scope are dropped.
thread_local bool t_default_entry_gone = false;

struct DefaultEntry {
    impl::LogScopeEntry entry;
    ~DefaultEntry()
    {
        t_default_entry_gone = true;
        if (t_innermost == &entry) t_innermost = nullptr;
    }
};

impl::LogScopeEntry* ThreadDefaultEntry()
{
    if (t_default_entry_gone) return nullptr;
    thread_local DefaultEntry default_entry;
    return &default_entry.entry;
}

} // namespace

namespace impl {

LogFileHandle::LogFileHandle(const char* name_, const char* extension_)
    : name(name_), extension(extension_ != nullptr ? extension_ : kLogFileExtension)
{
    std::lock_guard lock(mutex_);
    OpenLocked();
}

LogFileHandle::~LogFileHandle()
{
    if (file != nullptr) {
        Registry().Forget(name);
        std::fclose(file);
    }
}

// The caller must hold mutex_. Name corvane_unknown with extension log gives a file called
// corvane_unknown.log.
bool LogFileHandle::OpenLocked()
{
    if (file != nullptr) return true;
    const std::string dir = GetLogDir();
    if (dir.empty()) return false;
    const std::string path = fmt::format("{}.{}", (std::filesystem::path(dir) / name).string(), extension);
    // "e": the descriptor is close-on-exec from the start.
    std::FILE* opened = std::fopen(path.c_str(), "a+e");
    if (opened == nullptr) return false;
    std::setvbuf(opened, nullptr, _IONBF, 0);
    file = opened;
    return true;
}

void LogFileHandle::Write(std::string_view line)
{
    std::lock_guard lock(mutex_);
    // The line is lost if the file still cannot be opened; the next call tries again.
    if (!OpenLocked()) return;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
}

const char* LogLevelWord(LogLevel level)
{
    switch (level) {
        case kLogLevelError: return "ERROR";
        case kLogLevelWarning: return "WARNING";
        case kLogLevelInfo: return "INFO";
        case kLogLevelDebug: return "DEBUG";
        case kLogLevelVerbose: return "VERBOSE";
        // Out-of-range levels take the nearest word: -1 gives ERROR and 7 gives VERBOSE.
        default: return level < kLogLevelError ? "ERROR" : "VERBOSE";
    }
}

std::string FormatLogTimestamp(const struct ::tm& local, long microseconds)
{
    char buffer[64];
    // tm counts years from 1900 and months from 0. Microseconds are cut, not rounded: 45999 / 1000
    // = 45 prints as .045.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, microseconds / 1000);
    return buffer;
}

} // namespace impl

void SetLogLevel(LogLevel level)
{
    g_log_level.store(level);
}

LogLevel GetLogLevel()
{
    return g_log_level.load();
}

void SetLogName(const char* name)
{
    g_log_name.store(name != nullptr ? name : kDefaultLogName);
}

const char* GetLogName()
{
    return g_log_name.load();
}

// Scopes form a per-thread stack linked through outer, so they must end in reverse order on the
// thread that made them. No file is opened until a handle is first requested.
LogNameScope::LogNameScope(const char* name)
{
    entry_.name = name;
    entry_.outer = t_innermost;
    t_innermost = &entry_;
}

LogNameScope::~LogNameScope()
{
    t_innermost = entry_.outer;
}

std::shared_ptr<impl::LogFileHandle> GetLogFileHandle()
{
    impl::LogScopeEntry* entry = t_innermost;
    if (entry == nullptr) {
        entry = ThreadDefaultEntry();
        if (entry == nullptr) return nullptr;
        t_innermost = entry;
    }
    if (entry->handle) return entry->handle;
    // The name is fixed at the first lookup; a later SetLogName does not move an entry that
    // already has one.
    if (entry->name == nullptr) entry->name = GetLogName();
    // Reusing the handle of an outer entry with the same name avoids taking the registry lock.
    for (impl::LogScopeEntry* outer = entry->outer; outer != nullptr; outer = outer->outer) {
        if (outer->handle && outer->name != nullptr && std::strcmp(outer->name, entry->name) == 0) {
            entry->handle = outer->handle;
            return entry->handle;
        }
    }
    entry->handle = Registry().GetOrCreate(entry->name, kLogFileExtension);
    return entry->handle;
}

void WriteLog(LogLevel level, std::string_view line)
{
    // Checked here too for callers that bypass Log: at the default level 3, level 2 passes and 4
    // is dropped.
    if (level > GetLogLevel()) return;
    auto handle = GetLogFileHandle();
    if (!handle) return;
    handle->Write(line);
}

std::string GetLogTimestamp()
{
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    struct ::tm local {};
    ::localtime_r(&now.tv_sec, &local);
    return impl::FormatLogTimestamp(local, static_cast<long>(now.tv_usec));
}

std::uint32_t GetThreadId()
{
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

std::string GetLogDir()
{
    static std::once_flag once;
    static std::string* dir = nullptr;
    // The result, even an empty one, is kept for the life of the process. Exceptions are caught
    // because call_once would otherwise leave the flag unset and run the work again.
    std::call_once(once, [] {
        std::string computed;
        try {
            computed = ComputeLogDir();
        } catch (...) {
            computed.clear();
        }
        dir = new std::string(std::move(computed));
    });
    return *dir;
}

bool IsLogDirAvailable()
{
    try {
        return !GetLogDir().empty();
    } catch (...) {
        return false;
    }
}

} // namespace cv
