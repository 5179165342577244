#pragma once

#include <string>
#include <vector>

namespace cv {

// Command-line migration: `corvane_service --migrate [options]`.
class MigrationTool {
 public:
  // Takes the whole argument vector, program name included.
  MigrationTool(int argc, char** argv);

  // Runs the chosen command on the calling thread; returns the process exit code.
  int Exec();

 private:
  std::vector<std::string> args_;
};

}  // namespace cv
