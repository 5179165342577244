/*
 * Runs a migration from the command line and turns its outcome into an exit code. The constructor
 * copies the arguments, sets the log level and fills the command table. Exec asks ParseCommand for
 * a command, calls its entry in the table, and turns exceptions into result codes, so that the
 * closing exit line is printed for failures too. Options are found by searching the copied
 * arguments, in their short or long form.
 */
#include "migration/migration_tool.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include <fmt/format.h>

#include "core/logger.h"
#include "migration/migration_cli_callback.h"
#include "migration/migration_manager.h"

namespace cv {

namespace {

constexpr const char* kMigrationLogName = "corvane_migration";

constexpr const char* kMigrate = "--migrate";
constexpr const char* kHelpShort = "-h";
constexpr const char* kHelpLong = "--help";
constexpr const char* kInputShort = "-is";
constexpr const char* kInputLong = "--input-storage";
constexpr const char* kOutputShort = "-os";
constexpr const char* kOutputLong = "--output-storage";
constexpr const char* kVerboseShort = "-v";
constexpr const char* kVerboseLong = "--verbose";

// Keys of commands_, returned by ParseCommand. Each value needs an entry there, or at() in Exec
// throws.
enum Command : int { kHintCommand = 0, kRunCommand = 1, kUsageCommand = 2 };

void PrintLine(const std::string& text)
{
    // std::endl flushes, so a line shows at once even when the output goes to a pipe.
    std::cout << text << std::endl;
}

} // namespace

MissingArgumentException::MissingArgumentException(const std::string& option)
    : MigrationException(fmt::format("argument missed: {}", option), corvane_api::MISSING_ARGUMENT)
{
}

MissingArgumentValueException::MissingArgumentValueException(const std::string& option)
    : MigrationException(fmt::format("argument value missed: {}", option), corvane_api::MISSING_ARGUMENT_VALUE)
{
}

MigrationTool::MigrationTool(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i) {
        // A null entry becomes an empty string, since building a std::string from a null pointer
        // is undefined.
        args_.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    // Has to follow the loop above, as HasArgument searches args_.
    SetLogLevel(HasArgument({kVerboseLong, kVerboseShort}) ? kLogLevelVerbose : kLogLevelInfo);
    commands_[kHintCommand] = &MigrationTool::PrintHelpHint;
    commands_[kRunCommand] = &MigrationTool::RunMigration;
    commands_[kUsageCommand] = &MigrationTool::PrintUsage;
}

bool MigrationTool::HasArgument(OptionForms forms) const
{
    return std::any_of(args_.begin(), args_.end(), [&](const std::string& arg) {
        return std::any_of(forms.begin(), forms.end(), [&](const char* form) { return arg == form; });
    });
}

// Throws unless one of the forms occurs with an argument after it; the first occurrence decides.
// Callers must put the long form first, as it names the option in the error. With corvane_service
// --migrate -is the match is at index 2 of 3 arguments, so nothing follows it and the exception
// names --input-storage.
void MigrationTool::RequireArgumentValue(OptionForms forms) const
{
    const std::string longForm = *forms.begin();
    for (size_t i = 0; i < args_.size(); ++i) {
        if (std::any_of(forms.begin(), forms.end(), [&](const char* form) { return args_[i] == form; })) {
            if (i + 1 == args_.size()) {
                throw MissingArgumentValueException(longForm);
            }
            return;
        }
    }
    throw MissingArgumentException(longForm);
}

// Gives the argument after the first match, the same one that RequireArgumentValue accepted.
// Writing the bound as i + 1 < size() also holds for an empty list, where size() - 1 would wrap
// around.
std::string MigrationTool::GetArgumentValue(OptionForms forms) const
{
    for (size_t i = 0; i + 1 < args_.size(); ++i) {
        if (std::any_of(forms.begin(), forms.end(), [&](const char* form) { return args_[i] == form; })) {
            return args_[i + 1];
        }
    }
    return {};
}

int MigrationTool::ParseCommand() const
{
    // The program name counts: corvane_service --migrate has 2 arguments and gets the hint, while
    // adding -h makes 3 and leads to the usage text.
    if (args_.size() < 3 || !HasArgument({kMigrate})) {
        return kHintCommand;
    }
    // Tested before the required options, so that help can be had without giving any paths.
    if (HasArgument({kHelpLong, kHelpShort})) {
        return kUsageCommand;
    }
    RequireArgumentValue({kInputLong, kInputShort});
    RequireArgumentValue({kOutputLong, kOutputShort});
    return kRunCommand;
}

int MigrationTool::Exec()
{
    LogNameScope scope(kMigrationLogName);
    int result = corvane_api::MIGRATION_SUCCESS;
    try {
        const int command = ParseCommand();
        result = commands_.at(command)(*this);
    } catch (const MigrationException& e) {
        // This handler has to come before the one for std::exception, from which
        // MigrationException derives; otherwise its own code would be lost to UNKNOWN_ERROR.
        result = e.GetCode();
        LOG_ERROR("{}", e.what());
        PrintLine(e.what());
    } catch (const std::exception& e) {
        LOG_ERROR("{}", e.what());
        PrintLine(e.what());
        result = corvane_api::UNKNOWN_ERROR;
    }
    const std::string exitLine = fmt::format("Exit code: {} ({})", result, GetMigrationResultDescription(result));
    LOG_INFO("{}", exitLine);
    PrintLine(exitLine);
    return result;
}

// The input is opened first, so an unusable input is reported before the output is opened. Run
// works on the calling thread, and its result becomes the exit code.
int MigrationTool::RunMigration()
{
    const auto manager = GetMigrationManager();
    if (!manager->OpenInputStorage(GetArgumentValue({kInputLong, kInputShort}))) {
        return corvane_api::INVALID_INPUT_STORAGE;
    }
    if (!manager->OpenOutputStorage(GetArgumentValue({kOutputLong, kOutputShort}))) {
        return corvane_api::INVALID_OUTPUT_STORAGE;
    }
    manager->SetCallback(std::make_shared<MigrationCliCallback>());
    return manager->Run();
}

int MigrationTool::PrintUsage()
{
    PrintLine("Usage:");
    PrintLine(fmt::format("    corvane_service {} {}", kMigrate, kHelpShort));
    PrintLine(fmt::format("    corvane_service {} {} <path> {} <path> [{}]", kMigrate, kInputShort, kOutputShort,
                          kVerboseShort));
    PrintLine("");
    PrintLine("Arguments:");
    PrintLine(fmt::format("    {}, {}", kHelpShort, kHelpLong));
    PrintLine("        Show this help message and exit.");
    PrintLine("");
    PrintLine(fmt::format("    {}, {} <path>", kInputShort, kInputLong));
    PrintLine("        Set the input data storage directory.");
    PrintLine("");
    PrintLine(fmt::format("    {}, {} <path>", kOutputShort, kOutputLong));
    PrintLine("        Set the output data storage directory.");
    PrintLine("");
    PrintLine(fmt::format("    {}, {}", kVerboseShort, kVerboseLong));
    PrintLine("        Set logging level to verbose.");
    PrintLine("");
    return corvane_api::MIGRATION_SUCCESS;
}

int MigrationTool::PrintHelpHint()
{
    PrintLine(fmt::format("Type {} or {} for help.", kHelpLong, kHelpShort));
    return corvane_api::MIGRATION_SUCCESS;
}

} // namespace cv
