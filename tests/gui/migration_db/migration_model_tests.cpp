// The migration model: stage names and the error table, events, starting
// (also without a folder), stopping, and the hybrid statistics' wording.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "migration_db/migration_db_model.h"
#include "service_fake.h"

using namespace cvgui;
using namespace cvtest;

namespace {

// Event numbers as the feed sends them. Each event carries one integer: the stage tag, the stage's
// total, the progress within it, or the result code of the run.
constexpr int kStage = 13, kTotal = 14, kProgress = 15, kFinished = 16;

TEST(MigrationTextsTest, StageNamesWithASafeFallback)
{
    // Tags 0 to 5 have names of their own. The last three cases, 6, -1 and 1 << 30, lie outside
    // that range and fall back to the name of stage 0, so an unknown tag still gives the user a
    // readable line.
    const std::pair<int, const char*> cases[] = {
        {0, "Проверка хранилища"}, {1, "Миграция контактов"},  {2, "Миграция папок"},
        {3, "Миграция писем"},     {4, "Миграция вложений"},   {5, "Миграция конвертов"},
        {6, "Проверка хранилища"}, {-1, "Проверка хранилища"}, {1 << 30, "Проверка хранилища"},
    };
    for (const auto& [tag, name] : cases) EXPECT_EQ(migrationStageName(tag), QString::fromUtf8(name)) << tag;
}

TEST(MigrationTextsTest, ErrorTableSaysWhichResultsAreCritical)
{
    // Together the two lists cover each code from 0 to 23 and 255, with no code in both. A code
    // added to the table belongs in one of them. 0 and 23 are listed too, although as finish
    // events they mean completion and cancellation and never reach the error callback.
    const int critical[] = {4, 8, 9, 17, 18, 19, 20, 21, 255, 0, 1, 2};
    const int notCritical[] = {3, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 22, 23};
    for (int code : critical) {
        EXPECT_EQ(migrationError(code).type, MigrationErrorType::Critical) << code;
        EXPECT_EQ(migrationError(code).code, code);
    }
    for (int code : notCritical) {
        EXPECT_EQ(migrationError(code).type, MigrationErrorType::NoCritical) << code;
        EXPECT_EQ(migrationError(code).code, code);
    }
    // The texts are compared exactly, including the leading tab of codes 8 and 11 and the unfilled
    // placeholder in the latter. Code 1 shares its text with 255 but keeps its own number.
    const std::pair<int, const char*> texts[] = {
        {3, "Не удалось подключиться к указанной базе данных Telvor Corvane Windows."},
        {8, "\tНе удаётся очистить хранилище Telvor Corvane Linux для переноса писем."},
        {11, "\tНа жестком диске недостаточно свободного места. Для переноса выбранной базы данных писем требуется "
             "минимум <кол-во> свободного места на жестком диске."},
        {16, "Перенос конвертов не удался."},
        {23, "Миграция остановлена пользователем"},
        {1, "Причина ошибки неизвестна"},
        {255, "Причина ошибки неизвестна"},
    };
    for (const auto& [code, text] : texts) EXPECT_EQ(migrationError(code).message, QString::fromUtf8(text)) << code;
    // A number that is no result at all reads as the unknown error.
    for (int code : {24, 77, 254, 256, -3}) {
        // Here the number itself is replaced, unlike for code 1: 24 comes back as 255, so callers
        // see only codes that the table knows.
        EXPECT_EQ(migrationError(code).code, 255) << code;
        EXPECT_EQ(migrationError(code).type, MigrationErrorType::Critical);
    }
}

class MigrationModelTest : public ::testing::Test {
protected:
    // The fake answers from the state at the time of each call, so a test may change a field after
    // this point and the next call sees it.
    void SetUp() override { installService(fake, state); }
    // Builds a model whose callbacks record into the fixture. Passing std::nullopt stands for a
    // page opened without a folder, which differs from the default "/old".
    std::unique_ptr<MigrationDbModel> makeModel(std::optional<QString> directory = QStringLiteral("/old"))
    {
        return std::make_unique<MigrationDbModel>(
            [this](int code, bool critical, const QString& message) {
                errors.push_back(
                    {code, critical ? MigrationErrorType::Critical : MigrationErrorType::NoCritical, message});
            },
            std::move(directory), [this] { ++completions; }, [this] { ++cancellations; });
    }
    FakeService fake;
    ServiceState state;
    std::vector<MigrationError> errors;
    int completions = 0;
    int cancellations = 0;
};

TEST_F(MigrationModelTest, FreshModelShowsTheFirstStageAtOneOfOne)
{
    // The migration state is left as it is by default, not running, so the model must ignore tag 3
    // and total 900 and show stage 0 at 1 of 1.
    state.stageTag = 3;
    state.stageTotal = 900; // stale numbers of an earlier run
    auto model = makeModel();
    EXPECT_FALSE(model->isMigrationStarted());
    EXPECT_EQ(model->stageName(), QStringLiteral("Проверка хранилища"));
    EXPECT_EQ(model->stageProgress(), 1);
    EXPECT_EQ(model->totalStageProgress(), 1);
}

TEST_F(MigrationModelTest, ModelOpenedOnARunningMigrationShowsItsStageAndTotalAndStartsNothing)
{
    // With a run in progress the model takes the stage and the total from the service when it is
    // built. The progress is not among them, so it shows 1 of 700 until an event brings a number.
    state.migrationState = corvane_api::IN_PROGRESS;
    state.stageTag = 4;
    state.stageTotal = 700;
    auto model = makeModel(std::nullopt);
    EXPECT_TRUE(model->isMigrationStarted());
    EXPECT_EQ(model->stageName(), QStringLiteral("Миграция вложений"));
    EXPECT_EQ(model->totalStageProgress(), 700);
    EXPECT_EQ(model->stageProgress(), 1);
    // This model has no folder, yet no error 3 is reported: the check for a running migration
    // comes before the check for the folder.
    model->startMigration();
    EXPECT_EQ(fake.count("StartMigration"), 0u);
    EXPECT_TRUE(errors.empty());

    // The state still says that a run is in progress, so the tag is read, and 9 falls back to the
    // first name just as an event would.
    state.stageTag = 9;
    EXPECT_EQ(makeModel()->stageName(), QStringLiteral("Проверка хранилища"));
}

TEST_F(MigrationModelTest, EventsMoveStageTotalAndProgress)
{
    auto model = makeModel();
    QSignalSpy changed(model.get(), &MigrationDbModel::changed);
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kStage, 3));
    ASSERT_TRUE(feed(kTotal, 250));
    ASSERT_TRUE(feed(kProgress, 100));
    EXPECT_EQ(model->stageName(), QStringLiteral("Миграция писем"));
    EXPECT_EQ(model->stageProgress(), 100);
    EXPECT_EQ(model->totalStageProgress(), 250);
    // A progress above the total is dropped: 251 of 250 leaves the 100 in place. The bound is
    // inclusive, as the 250 that follows is accepted.
    ASSERT_TRUE(feed(kProgress, 251));
    EXPECT_EQ(model->stageProgress(), 100);
    ASSERT_TRUE(feed(kProgress, 250));
    EXPECT_EQ(model->stageProgress(), 250);
    // A new stage does not carry the count of the one before.
    ASSERT_TRUE(feed(kStage, 4));
    // The new total is smaller than the old count. Without the reset to 1 the model would show 250
    // of 40 here.
    ASSERT_TRUE(feed(kTotal, 40));
    EXPECT_EQ(model->stageName(), QStringLiteral("Миграция вложений"));
    EXPECT_EQ(model->stageProgress(), 1);
    ASSERT_TRUE(feed(kStage, 42));
    EXPECT_EQ(model->stageName(), QStringLiteral("Проверка хранилища"));
    // Eight events have been fed by now, the dropped 251 included, and the signal count matches
    // that number.
    EXPECT_EQ(changed.count(), 8);
    // Mass-encryption events are not the migration's.
    ASSERT_TRUE(feed(22, 5));
    EXPECT_EQ(changed.count(), 8);
}

TEST_F(MigrationModelTest, FinishedEventsCompleteCancelOrFail)
{
    // An empty errorCode means that the error callback must not be called at all; the critical
    // flag is then not looked at.
    struct Case {
        int value;
        int completions;
        int cancellations;
        std::optional<int> errorCode;
        bool critical;
    };
    // Only 0 completes and only 23 cancels. 99 is no known result and arrives as 255, while 1 is
    // passed on under its own number; both are critical.
    const Case cases[] = {
        {0, 1, 0, std::nullopt, false},
        {23, 0, 1, std::nullopt, false},
        {3, 0, 0, 3, false},
        {4, 0, 0, 4, true},
        {14, 0, 0, 14, false},
        {21, 0, 0, 21, true},
        {255, 0, 0, 255, true},
        {99, 0, 0, 255, true},
        {1, 0, 0, 1, true},
    };
    for (const Case& c : cases) {
        errors.clear();
        // The fixture lives through the whole loop, so the records of the previous case have to be
        // cleared before the next model is built.
        completions = cancellations = 0;
        auto model = makeModel();
        EventFeed feed(fake);
        ASSERT_TRUE(feed(kFinished, c.value));
        EXPECT_EQ(completions, c.completions) << c.value;
        EXPECT_EQ(cancellations, c.cancellations) << c.value;
        ASSERT_EQ(errors.size(), c.errorCode ? 1u : 0u) << c.value;
        if (c.errorCode) {
            EXPECT_EQ(errors[0].code, *c.errorCode);
            EXPECT_EQ(errors[0].type == MigrationErrorType::Critical, c.critical) << c.value;
        }
    }
}

TEST_F(MigrationModelTest, StartWithoutAFolderReportsTheInputStorageError)
{
    // A missing folder and an empty string are treated alike. Both are stopped in the model with
    // code 3, before any request goes to the service.
    for (const std::optional<QString>& directory : {std::optional<QString>(), std::optional<QString>(QString())}) {
        errors.clear();
        auto model = makeModel(directory);
        model->startMigration();
        EXPECT_EQ(fake.count("StartMigration"), 0u);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, 3);
        EXPECT_EQ(errors[0].type, MigrationErrorType::NoCritical);
        EXPECT_FALSE(model->isMigrationStarted());
    }
}

TEST_F(MigrationModelTest, StartSendsTheFolderAndReportsARefusal)
{
    auto model = makeModel(QStringLiteral("/home/u/old db"));
    model->startMigration();
    EXPECT_EQ(fake.lastRequest<corvane_api::StartMigrationRequest>("StartMigration").input_folder(), "/home/u/old db");
    EXPECT_TRUE(model->isMigrationStarted());
    EXPECT_TRUE(errors.empty());

    // One refusal of each severity is needed at least, as the model takes the severity from the
    // error table and not from the service's answer.
    const std::pair<corvane_api::MigrationResult, bool> refusals[] = {
        {corvane_api::MIGRATION_IS_RUNNING_NOW, false},
        {corvane_api::INPUT_STORAGE_IS_IN_REMOVABLE_LOCATION, false},
        {corvane_api::FILE_SYSTEM_ERROR_OCCURRED, true},
    };
    for (const auto& [refusal, critical] : refusals) {
        state.migrationStartAnswer = refusal;
        errors.clear();
        auto refused = makeModel();
        refused->startMigration();
        EXPECT_FALSE(refused->isMigrationStarted());
        ASSERT_EQ(errors.size(), 1u);
        // The value of the service's result is used directly as the error code, so the numbers of
        // the enum and those of the table have to stay the same.
        EXPECT_EQ(errors[0].code, refusal);
        EXPECT_EQ(errors[0].type == MigrationErrorType::Critical, critical);
    }
    // A failed call is the unknown error.
    fake.fail("StartMigration");
    errors.clear();
    auto failed = makeModel();
    failed->startMigration();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 255);
}

TEST_F(MigrationModelTest, StopCallsBackOnlyWhenTheServiceCancelled)
{
    // Only a confirmed cancellation calls back. The other two answers are swallowed, so the caller
    // stays where it is.
    const std::pair<corvane_api::MigrationCancellationResult, int> cases[] = {
        {corvane_api::MIGRATION_CANCELLATION_SUCCESS, 1},
        {corvane_api::MIGRATION_NOT_RUNNING, 0},
        {corvane_api::MIGRATION_ALREADY_CANCELLED, 0},
    };
    for (const auto& [answer, calls] : cases) {
        state.migrationStopAnswer = answer;
        int stopped = 0;
        // The temporary model is destroyed at the end of this statement, so the callback has to
        // run before then to be counted.
        makeModel()->stopMigration([&] { ++stopped; });
        EXPECT_EQ(stopped, calls) << answer;
    }
    fake.fail("StopMigration");
    int stopped = 0;
    makeModel()->stopMigration([&] { ++stopped; });
    EXPECT_EQ(stopped, 0);
}

TEST(HybridStatisticsTextsTest, EachLineTakesItsPluralForm)
{
    struct Case {
        quint64 n;
        const char* total;
        const char* drafts;
        const char* encrypted;
        const char* omitted;
    };
    // The Russian plural depends on the last digits: 1 and 21 take the singular, 3 the form for
    // few, 0 the form for many. 11 and 112 also take the form for many although they end in 1 and
    // 2. The singular draft line has two spaces before the bracket, and they are compared too.
    const Case cases[] = {
        {0, "0 писем", "0 шаблонов (в виде черновиков писем)", "0 зашифрованных писем", "0 писем из папки Импорт"},
        {1, "1 письмо", "1 шаблон  (в виде черновика письма)", "1 зашифрованное письмо", "1 письмо из папки Импорт"},
        {3, "3 письма", "3 шаблона (в виде черновиков писем)", "3 зашифрованных письма", "3 письма из папки Импорт"},
        {11, "11 писем", "11 шаблонов (в виде черновиков писем)", "11 зашифрованных писем", "11 писем из папки Импорт"},
        {21, "21 письмо", "21 шаблон  (в виде черновика письма)", "21 зашифрованное письмо",
         "21 письмо из папки Импорт"},
        {112, "112 писем", "112 шаблонов (в виде черновиков писем)", "112 зашифрованных писем",
         "112 писем из папки Импорт"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HybridStatisticsModel::descriptionTotalLetterInfo(c.n), QString::fromUtf8(c.total));
        EXPECT_EQ(HybridStatisticsModel::descriptionDraftInfo(c.n), QString::fromUtf8(c.drafts));
        EXPECT_EQ(HybridStatisticsModel::descriptionEncryptedSkippedInfo(c.n), QString::fromUtf8(c.encrypted));
        EXPECT_EQ(HybridStatisticsModel::descriptionSkippedFromOmittedFoldersInfo(c.n), QString::fromUtf8(c.omitted));
    }
}

TEST_F(MigrationModelTest, HybridStatisticsReadBothStatisticsOnce)
{
    state.migrationStatistics.set_total_letters(120);
    state.migrationStatistics.set_drafts(4);
    state.migrationStatistics.set_encrypted_skipped(2);
    state.migrationStatistics.set_skipped_from_omitted_folders(1);
    // This number comes from the encryption statistics, a second call, and is kept apart from the
    // migration's total of 120.
    state.processedLetters = 118;
    HybridStatisticsModel model;
    EXPECT_EQ(model.totalMigrationLetters(), 120u);
    EXPECT_EQ(model.drafts(), 4u);
    EXPECT_EQ(model.encryptedSkipped(), 2u);
    EXPECT_EQ(model.skippedFromOmittedFolders(), 1u);
    EXPECT_EQ(model.totalEncryptionLetters(), 118u);
    // Five getters were read above, yet each statistics was requested once: the getters return
    // stored values and do not ask the service again.
    EXPECT_EQ(fake.count("GetMigrationStatistics"), 1u);
    EXPECT_EQ(fake.count("GetMassEncryptionStatistics"), 1u);
}

} // namespace
