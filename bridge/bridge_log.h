#pragma once

#include <string>

namespace corvane_bridge {

// Appends one line to "corvane_api.log" in the service's work directory when
// that directory exists (the service creates it; the bridge never does).
void LogError(const std::string& text);
void LogInfo(const std::string& text);

// The per-user work directory, computed from the environment as the service does.
std::string WorkDir();

} // namespace corvane_bridge
