#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "migration/migration_callback.h"

namespace cv {

// A failure of the tool that carries its own result code.
class MigrationException : public std::runtime_error {
public:
    MigrationException(const std::string& message, MigrationResult code) : std::runtime_error(message), code_(code) {}
    MigrationResult GetCode() const { return code_; }

private:
    MigrationResult code_;
};

class MissingArgumentException : public MigrationException {
public:
    explicit MissingArgumentException(const std::string& option);
};

class MissingArgumentValueException : public MigrationException {
public:
    explicit MissingArgumentValueException(const std::string& option);
};

// Command-line migration: `corvane_service --migrate [options]`.
class MigrationTool {
public:
    using OptionForms = std::initializer_list<const char*>;

    // Takes the whole argument vector, program name included.
    MigrationTool(int argc, char** argv);

    // Runs the chosen command on the calling thread; returns the process exit code.
    int Exec();

    int ParseCommand() const;
    bool HasArgument(OptionForms forms) const;
    void RequireArgumentValue(OptionForms forms) const;
    std::string GetArgumentValue(OptionForms forms) const;

    int RunMigration();
    int PrintUsage();
    int PrintHelpHint();

private:
    std::vector<std::string> args_;
    std::map<int, std::function<int(MigrationTool&)>> commands_;
};

} // namespace cv
