#pragma once

#include <atomic>
#include <chrono>
#include <string>

namespace cv {

inline constexpr const char* kServiceVersion = "1.3.0-606";
inline constexpr const char* kInstalledVersionCommand = "/usr/lib/telvorcorvane/lib/corvane_service --version";
inline constexpr const char* kDaemonLogName = "corvane";

// Set by SIGUSR1; the API watchdog takes it (exchange with false) once per tick
// and runs NotifyAboutNewVersion when it was set.
extern std::atomic<bool> NewVersionCheckPending;

// SIGUSR1 handler: marks a new-version check as pending, nothing else.
extern "C" void OnNewVersionSignal(int signal);

// Version printed by the installed copy of the program, "" when it can't be learnt.
std::string GetInstalledVersion();

// Compares the installed version with our own and, when it differs, hands over
// to HandleNewVersionInstalled.
void NotifyAboutNewVersion();

namespace impl {

// The installed copy gets this long to answer before it is killed.
inline constexpr std::chrono::milliseconds kInstalledVersionTimeout{10'000};

// Runs `command` through /bin/sh and returns its first line as GetInstalledVersion
// does (up to 64 bytes, the last byte dropped); "" on failure or timeout.
std::string ReadCommandVersion(const std::string& command, std::chrono::milliseconds timeout);

// Test seam: the command NotifyAboutNewVersion runs ("" restores the installed copy).
void SetInstalledVersionCommand(const std::string& command);

} // namespace impl
} // namespace cv
