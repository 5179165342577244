/*
 * Turns the reports of a migration run into console lines, with the same messages sent to the log.
 * Stage tags become names through GetMigrationStageName, and progress is thinned out to dots and
 * occasional counts so that long stages do not flood the output. No state is kept between calls.
 */
#include "migration/migration_cli_callback.h"

#include <iostream>
#include <map>

#include <fmt/format.h>

#include "core/logger.h"

namespace cv {

namespace {

constexpr uint32_t kDotStep = 100;
constexpr uint32_t kLineStep = 5000;

void PrintLine(const std::string& text)
{
    // std::endl also flushes, so a line shows at once even when the output is piped.
    std::cout << text << std::endl;
}

} // namespace

std::string GetMigrationStageName(uint32_t tag)
{
    static const std::map<uint32_t, std::string> names{{0, "Check storage"}, {1, "Contact"},    {2, "Folder"},
                                                       {3, "Letter"},        {4, "Attachment"}, {5, "Receipt"}};
    // An unknown tag gives an empty name, and the messages built from it then begin with a space.
    const auto it = names.find(tag);
    return it != names.end() ? it->second : std::string();
}

void MigrationCliCallback::ReportStart()
{
    const std::string text = "Migration started.";
    LOG_INFO("{}", text);
    PrintLine(text);
}

void MigrationCliCallback::ReportFinish(MigrationResult result)
{
    // A failed run gets no closing line here; a failure passed to ReportStageFinish is printed
    // there with its numeric code.
    if (result != corvane_api::MIGRATION_SUCCESS) {
        return;
    }
    const std::string text = "Migration completed successfully.";
    LOG_INFO("{}", text);
    PrintLine(text);
}

void MigrationCliCallback::ReportStageStart(uint32_t tag)
{
    const std::string text = fmt::format("{} migration stage started.", GetMigrationStageName(tag));
    LOG_INFO("{}", text);
    PrintLine(text);
}

void MigrationCliCallback::ReportStageFinish(uint32_t tag, MigrationResult result)
{
    if (result == corvane_api::MIGRATION_SUCCESS) {
        const std::string text = fmt::format("{} migration stage finished.", GetMigrationStageName(tag));
        LOG_INFO("{}", text);
        PrintLine(text);
        return;
    }
    const std::string text =
        fmt::format("{} migration stage failed, code: {}.", GetMigrationStageName(tag), static_cast<int>(result));
    LOG_ERROR("{}", text);
    PrintLine(text);
}

void MigrationCliCallback::ReportStageTotalSteps(uint32_t /*tag*/, uint32_t /*totalSteps*/) {}

void MigrationCliCallback::ReportStageProgress(uint32_t tag, uint32_t completedSteps, uint32_t totalSteps)
{
    // Dots carry no line break, so they need the explicit flush to appear while the stage is still
    // running.
    if (completedSteps % kDotStep == 0) {
        std::cout << '.' << std::flush;
    }
    // With 5250 steps reported one by one, counts appear at 5000 and 5250. The count at 5000
    // follows the fiftieth dot and ends that row; the last one is printed although 5250 is not a
    // multiple of 5000.
    if (completedSteps % kLineStep == 0 || completedSteps == totalSteps) {
        const std::string text = fmt::format("{}/{} completed.", completedSteps, totalSteps);
        LOG_INFO("{} migration stage: {}", GetMigrationStageName(tag), text);
        PrintLine(text);
    }
}

} // namespace cv
