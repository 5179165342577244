// A generated old edition migrated by the real service, reached through the
// bridge and driven by the GUI's models from the start of the migration to
// the combined statistics after the mandatory encryption.
#include <gtest/gtest.h>

#include <QTest>

#include <cstdlib>
#include <fstream>

#include "api/corvane_api.h"
#include "api/state_infos.h"
#include "home/service/encryption_models.h"
#include "live_service.h"
#include "migration_db/migration_db_model.h"
#include "old_db_writer.h"

using namespace cvgui;

namespace {

// Upper bound for each of the two waits below, three minutes apiece; a wait returns as soon as its
// condition holds, so a passing run is not slowed by it.
constexpr int kRunTimeoutMs = 180000;

// Replaces the whole content of the file. The stream closes when the function returns, so the text
// is on disk before anything that reads it is called.
void writeFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
}

TEST(MigrationLiveTest, OldEditionGoesThroughMigrationAndMandatoryEncryptionToTheStatistics)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    // Mount tables in which the generated directory lies on a fixed disk; the
    // service reads them when it starts with the first call below.
    writeFile(live.root() / "mounts", "/dev/vda / ext4 rw 0 0\n");
    writeFile(live.root() / "fstab", "/dev/vda / ext4 defaults 0 1\n");
    ::setenv("CORVANE_PROC_MOUNTS", (live.root() / "mounts").c_str(), 1);
    ::setenv("CORVANE_FSTAB", (live.root() / "fstab").c_str(), 1);

    cv::test::GeneratorOptions options;
    // The space in the folder name takes a path that needs exact handling through the model, the
    // request and the service.
    options.directory = (live.root() / "old edition").string();
    options.letters = 160;
    options.seed = 26;
    const cv::test::ExpectedMigration expected = cv::test::GenerateOldStorage(options);
    // Guards the generator: with a nearly empty storage the comparisons at the end would pass
    // while proving very little.
    ASSERT_GT(expected.totalLetters, 100u);

    // Checked before the run and again after it, where the answer must have turned to
    // CanNotBePerformed: a finished migration is not offered twice.
    ASSERT_EQ(MigrationStateInfo().canMigrationPerformed(), DbMigrationRunState::CanBePerformed);

    // The migration, as its page drives it.
    std::vector<MigrationError> errors;
    int completions = 0;
    int cancellations = 0;
    // The callbacks write to locals of the test, so the error list and both counters are declared
    // before the model and outlive it.
    MigrationDbModel migration(
        [&](int code, bool critical, const QString& message) {
            errors.push_back({code, critical ? MigrationErrorType::Critical : MigrationErrorType::NoCritical, message});
        },
        QString::fromStdString(options.directory), [&] { ++completions; }, [&] { ++cancellations; });
    EXPECT_FALSE(migration.isMigrationStarted());
    QStringList stages;
    qint64 lettersStageTotal = 0;
    qint64 lettersStageProgress = 0;
    // The signal also comes for totals and progress, so a name is added only when it differs from
    // the last one. The list then holds the order of the stages rather than one entry per event.
    QObject::connect(&migration, &MigrationDbModel::changed, [&] {
        if (stages.isEmpty() || stages.back() != migration.stageName()) stages << migration.stageName();
        // The model holds only the numbers of the current stage, and later stages replace them.
        // They are copied while letters are being moved so that they can be compared after the
        // run.
        if (migration.stageName() == QStringLiteral("Миграция писем")) {
            lettersStageTotal = migration.totalStageProgress();
            lettersStageProgress = migration.stageProgress();
        }
    });
    migration.startMigration();
    // The streamed text is evaluated only when the assertion fails, so errors[0] is never read
    // from an empty list.
    ASSERT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].message.toStdString();
    ASSERT_TRUE(migration.isMigrationStarted());
    // Any of the three endings stops the wait, so a failing run is reported at once and not after
    // the full timeout. The event loop keeps running meanwhile.
    ASSERT_TRUE(QTest::qWaitFor([&] { return completions + cancellations > 0 || !errors.empty(); }, kRunTimeoutMs));
    ASSERT_TRUE(errors.empty()) << errors[0].code << " " << errors[0].message.toStdString();
    ASSERT_EQ(completions, 1);
    EXPECT_EQ(cancellations, 0);
    EXPECT_EQ(stages.first(), QStringLiteral("Проверка хранилища"));
    EXPECT_TRUE(stages.contains(QStringLiteral("Миграция писем"))) << stages.join(',').toStdString();
    EXPECT_EQ(stages.last(), QStringLiteral("Миграция конвертов")) << stages.join(',').toStdString();
    EXPECT_GT(lettersStageTotal, 0);
    // The last progress seen in the letters stage must reach its total; a lower number would mean
    // that the stage ended before its count did.
    EXPECT_EQ(lettersStageProgress, lettersStageTotal);
    migration.dispose();
    EXPECT_EQ(corvaneApi().getMigrationProcessState(), corvane_api::IDLE);
    EXPECT_EQ(MigrationStateInfo().canMigrationPerformed(), DbMigrationRunState::CanNotBePerformed);

    // The mandatory encryption that follows.
    QStringList encryptionErrors;
    int encrypted = 0;
    EncryptionModel encryption([&](const QString& message, std::function<void()>) { encryptionErrors << message; },
                               [&] { ++encrypted; });
    encryption.startEncryption(true);
    ASSERT_TRUE(encryptionErrors.isEmpty()) << encryptionErrors.join(',').toStdString();
    ASSERT_TRUE(encryption.isEncryptionStarted());
    ASSERT_TRUE(QTest::qWaitFor([&] { return encrypted > 0 || !encryptionErrors.isEmpty(); }, kRunTimeoutMs));
    ASSERT_TRUE(encryptionErrors.isEmpty()) << encryptionErrors.join(',').toStdString();
    EXPECT_EQ(encrypted, 1);
    // Read once after the encryption; it serves as the upper bound for the encrypted letters and
    // is later compared with the generator's own count.
    const quint32 storedLetters = corvaneApi().getAllLettersCount();
    // The run covers the stored letters that still needed it.
    EXPECT_GT(encryption.totalStageProgress(), 0);
    EXPECT_LE(encryption.totalStageProgress(), storedLetters);
    EXPECT_EQ(encryption.stageProgress(), encryption.totalStageProgress());
    EXPECT_EQ(corvaneApi().getParameterValue(QStringLiteral("encryption.mandatory_state")), 2);
    EXPECT_FALSE(EncryptionStateInfo().isMandatoryEncryptionNotComplete());

    // The combined statistics.
    HybridStatisticsModel statistics;
    EXPECT_EQ(statistics.totalMigrationLetters(), expected.totalLetters);
    EXPECT_EQ(statistics.drafts(), expected.drafts);
    EXPECT_EQ(statistics.encryptedSkipped(), expected.encryptedSkipped);
    EXPECT_EQ(statistics.skippedFromOmittedFolders(), expected.skippedFromOmittedFolders);
    EXPECT_EQ(statistics.totalEncryptionLetters(), encryption.totalStageProgress());
    EXPECT_EQ(storedLetters, expected.totalLetters);
    encryption.dispose();
}

// A folder without the old database is refused by the service at the start.
TEST(MigrationLiveTest, FolderWithoutTheOldDatabaseIsRefusedWithCodeThree)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    // The folder exists but holds nothing, so the refusal concerns its content and not a missing
    // path.
    std::filesystem::create_directories(live.root() / "empty");
    std::vector<MigrationError> errors;
    MigrationDbModel migration(
        [&](int code, bool critical, const QString& message) {
            errors.push_back({code, critical ? MigrationErrorType::Critical : MigrationErrorType::NoCritical, message});
        },
        QString::fromStdString((live.root() / "empty").string()), [] {}, [] {});
    migration.startMigration();
    // There is no wait before this check: the refusal must be reported before startMigration
    // returns, and only once.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 3);
    EXPECT_EQ(errors[0].type, MigrationErrorType::NoCritical);
    EXPECT_FALSE(migration.isMigrationStarted());
    EXPECT_EQ(corvaneApi().getMigrationProcessState(), corvane_api::IDLE);
}

} // namespace
