#include "migration/migration_tool.h"

#include <algorithm>
#include <iostream>

#include "core/logger.h"

namespace cv {

namespace {
constexpr int kGeneralError = 255;
}  // namespace

MigrationTool::MigrationTool(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) args_.emplace_back(argv[i] != nullptr ? argv[i] : "");
  const bool verbose = std::any_of(args_.begin(), args_.end(),
                                   [](const std::string& a) { return a == "--verbose" || a == "-v"; });
  SetLogLevel(verbose ? kLogLevelVerbose : kLogLevelInfo);
}

int MigrationTool::Exec() {
  LogNameScope scope("corvane_migration");
  const char* error = "Migration tool is not available in this build";
  LOG_ERROR("{}", error);
  std::cout << error << std::endl;
  LOG_INFO("Exit code: {}", kGeneralError);
  std::cout << "Exit code: " << kGeneralError << std::endl;
  return kGeneralError;
}

}  // namespace cv
