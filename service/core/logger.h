#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace cv {

// Process-wide log level; a line of level L is written when L <= the current level.
using LogLevel = std::int32_t;
inline constexpr LogLevel kLogLevelError = 0;
inline constexpr LogLevel kLogLevelWarning = 1;
inline constexpr LogLevel kLogLevelInfo = 2;
inline constexpr LogLevel kLogLevelDebug = 3;
inline constexpr LogLevel kLogLevelVerbose = 4;
inline constexpr LogLevel kDefaultLogLevel = kLogLevelDebug;

inline constexpr const char* kDefaultLogName = "corvane_unknown";
inline constexpr const char* kLogFileExtension = "log";

namespace impl {

// One log file shared by every thread logging under the same name. The name and
// extension are string constants of the program and are not copied.
struct LogFileHandle {
    LogFileHandle(const char* name, const char* extension);
    ~LogFileHandle();
    LogFileHandle(const LogFileHandle&) = delete;
    LogFileHandle& operator=(const LogFileHandle&) = delete;

    // Writes the whole line and flushes; opens the file first when it is not open yet.
    void Write(std::string_view line);

    const char* name;
    const char* extension;
    std::FILE* file = nullptr;

private:
    bool OpenLocked();
    std::mutex mutex_; // guards file (late open) and keeps lines whole
};

struct LogScopeEntry {
    const char* name = nullptr;
    std::shared_ptr<LogFileHandle> handle;
    LogScopeEntry* outer = nullptr;
};

// Word shown in the line for a level ("ERROR" ... "VERBOSE").
const char* LogLevelWord(LogLevel level);

// "%04d-%02d-%02d %02d:%02d:%02d.%03ld" of a broken-down local time plus microseconds.
std::string FormatLogTimestamp(const struct ::tm& local, long microseconds);

constexpr const char* SourceBaseName(const char* path)
{
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

} // namespace impl

void SetLogLevel(LogLevel level);
LogLevel GetLogLevel();

// Replaces the default log name (nullptr means "corvane_unknown"). The text must
// live for the whole process (a string literal).
void SetLogName(const char* name);
const char* GetLogName();

// Sends the calling thread's lines to the log file of `name` while it lives.
// `name` must outlive the scope (a string literal).
class LogNameScope {
public:
    explicit LogNameScope(const char* name);
    ~LogNameScope();
    LogNameScope(const LogNameScope&) = delete;
    LogNameScope& operator=(const LogNameScope&) = delete;

private:
    impl::LogScopeEntry entry_;
};

// Writes one finished line; the only way into the log files.
void WriteLog(LogLevel level, std::string_view line);

std::string GetLogTimestamp();
std::uint32_t GetThreadId();
std::string GetLogDir();
bool IsLogDirAvailable();
std::shared_ptr<impl::LogFileHandle> GetLogFileHandle();

template <typename... Args>
void Log(LogLevel level, const char* file, int line, const char* function, fmt::format_string<Args...> format,
         Args&&... args)
{
    if (level > GetLogLevel()) return;
    std::string text = fmt::format("{} [{}][{}] {}:{} {}: ", GetLogTimestamp(), GetThreadId(),
                                   impl::LogLevelWord(level), file, line, function);
    fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
    text.push_back('\n');
    WriteLog(level, text);
}

} // namespace cv

// The arguments of a line below the level are not evaluated: a costly description costs
// nothing while its level is off.
#define CV_LOG_AT(level, ...)                                                                                          \
    do {                                                                                                               \
        if ((level) <= ::cv::GetLogLevel())                                                                            \
            ::cv::Log((level), ::cv::impl::SourceBaseName(__FILE__), __LINE__, __func__, __VA_ARGS__);                 \
    } while (false)
#define LOG_ERROR(...) CV_LOG_AT(::cv::kLogLevelError, __VA_ARGS__)
#define LOG_WARNING(...) CV_LOG_AT(::cv::kLogLevelWarning, __VA_ARGS__)
#define LOG_INFO(...) CV_LOG_AT(::cv::kLogLevelInfo, __VA_ARGS__)
#define LOG_DEBUG(...) CV_LOG_AT(::cv::kLogLevelDebug, __VA_ARGS__)
#define LOG_VERBOSE(...) CV_LOG_AT(::cv::kLogLevelVerbose, __VA_ARGS__)
