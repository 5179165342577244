// The migration pages: the offer, the folder page with its chooser, the
// progress page's boxes and routes, and the combined statistics.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>

#include "migration_db/migration_pages.h"
#include "service_page_fixture.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

using namespace cvgui;
using namespace cvtest;

namespace {

// The same event numbers as in the model tests; here they are fed to the model inside the page.
constexpr int kStage = 13, kTotal = 14, kProgress = 15, kFinished = 16;

// Stands in for the folder dialog. It keeps the callback of the page until the test calls answer,
// so the test decides when, and with which path, the dialog ends.
class FakeChooser : public FileChooser {
public:
    bool chooseDirectory(QWidget*, const QString&, std::function<void(const QString&)> done) override
    {
        pending = std::move(done);
        return true;
    }
    // Declines at once and never calls back; the pages tested here ask only for a directory.
    bool chooseSaveFile(QWidget*, const QString&, const QString&, std::function<void(const QString&)>) override
    {
        return false;
    }
    void answer(const QString& path)
    {
        // The callback is taken out and the member cleared before the call, so a callback that
        // opens the chooser again can store a new one without it being erased afterwards.
        auto done = std::move(pending);
        pending = nullptr;
        if (done) done(path);
    }
    std::function<void(const QString&)> pending;
};

class MigrationPageTest : public ServicePageFixture {
protected:
    // Returns null when no box is visible and also when there are several, so a null check proves
    // that exactly one is open. Callers that use the result directly wait for one box first.
    ConfirmationBox* onlyBox()
    {
        const auto boxes = visibleBoxes();
        return boxes.size() == 1 ? boxes[0] : nullptr;
    }
};

TEST_F(MigrationPageTest, HomePageOffersTheMigrationOrASkipThatIsRemembered)
{
    {
        // The inner scope destroys this page before the second one is built, so its windows cannot
        // be counted among the boxes of the next part.
        MigrationDbHomePage page(recorder.callback());
        show(&page);
        page.migrateButton()->click();
        ASSERT_TRUE(recorder.waitFor(1));
        EXPECT_EQ(recorder.last(), RouteInfo::migrationSelectDirectoryDb);
    }
    // waitFor counts the recorded routes, so the list has to be empty for the next waitFor(1) to
    // wait for a new one.
    recorder.routes.clear();
    MigrationDbHomePage page(recorder.callback());
    show(&page);
    page.skipButton()->click();
    // The second click comes before the box has been answered and must not add another.
    page.skipButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(onlyBox()->messageLabel()->text(), kSkipMigrationQuestion);
    onlyBox()->negativeButton()->click();
    settle();
    // Answering no must neither leave the page nor store the skip. The question can then be asked
    // again, which the next click checks.
    EXPECT_TRUE(recorder.routes.empty());
    EXPECT_EQ(state.parameters["migration.skipped"], 0);
    page.skipButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    onlyBox()->positiveButton()->click();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::home);
    EXPECT_EQ(state.parameters["migration.skipped"], 1);
}

TEST_F(MigrationPageTest, NextWorksOnlyWithAFolderFromTheChooser)
{
    // Declared before the page, which keeps a pointer to it, so the chooser is destroyed last.
    FakeChooser chooser;
    MigrationDbSelectDirectory page(recorder.callback(), &chooser);
    show(&page);
    EXPECT_FALSE(ButtonBuilder::isAvailable(page.nextButton()));
    // The click goes in as mouse events and the page is given time to settle, so a route sent late
    // would still be caught by the check that follows.
    QTest::mouseClick(page.nextButton(), Qt::LeftButton);
    settle();
    EXPECT_TRUE(recorder.routes.empty());

    page.directoryField()->folderButton()->click();
    ASSERT_TRUE(chooser.pending);
    chooser.answer(QStringLiteral("/home/u/Старая почта"));
    EXPECT_EQ(page.inputStorageDir(), QStringLiteral("/home/u/Старая почта"));
    ASSERT_TRUE(ButtonBuilder::isAvailable(page.nextButton()));
    QTest::mouseClick(page.nextButton(), Qt::LeftButton);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::migrationProcess);
    const QVariant directory = recorder.routes.back().value(route_keys::inputStorageDir);
    // The type counts as well as the text: the progress page is not built from a folder option of
    // another kind, as the last test shows.
    EXPECT_EQ(directory.metaType(), QMetaType::fromType<QString>());
    EXPECT_EQ(directory.toString(), QStringLiteral("/home/u/Старая почта"));

    // Clearing the field makes "Далее" inert again.
    page.directoryField()->clearButton()->click();
    EXPECT_TRUE(page.inputStorageDir().isEmpty());
    EXPECT_FALSE(ButtonBuilder::isAvailable(page.nextButton()));
}

TEST_F(MigrationPageTest, CancelBeforeTheStartIsRememberedAsASkip)
{
    FakeChooser chooser;
    MigrationDbSelectDirectory page(recorder.callback(), &chooser);
    show(&page);
    page.cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    // The question is the same as during a run, but the result is not: here yes stores the skip
    // and leads home, while on the progress page it stops the run and leads to the migration's
    // first page.
    EXPECT_EQ(onlyBox()->messageLabel()->text(), kCancelMigrationQuestion);
    onlyBox()->positiveButton()->click();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::home);
    EXPECT_EQ(state.parameters["migration.skipped"], 1);
}

TEST_F(MigrationPageTest, StartPageStartsOnceWhenShownAndFollowsTheStages)
{
    MigrationDbStartPage page(recorder.callback(), ProgressWindowBuilder(), QStringLiteral("/old"));
    // Building the page must not start anything. The start belongs to the first showing, and the
    // repaint below checks that painting again does not send a second request.
    EXPECT_EQ(fake.count("StartMigration"), 0u);
    show(&page);
    page.repaint();
    settle();
    EXPECT_EQ(fake.count("StartMigration"), 1u);
    // The text is the stage name, a line break and progress/total. Before the first event that
    // gives the fresh model's 1/1.
    EXPECT_EQ(page.progressView()->text()->text(), QStringLiteral("Проверка хранилища\n1/1"));
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kStage, 3));
    ASSERT_TRUE(feed(kTotal, 250));
    ASSERT_TRUE(feed(kProgress, 200));
    EXPECT_EQ(page.progressView()->text()->text(), QStringLiteral("Миграция писем\n200/250"));
}

TEST_F(MigrationPageTest, PageOpenedOnARunningMigrationShowsItAndStartsNothing)
{
    state.migrationState = corvane_api::IN_PROGRESS;
    state.stageTag = 5;
    state.stageTotal = 330;
    // No folder is needed here: the run already exists, so the page only displays it and must not
    // show the box for code 3.
    MigrationDbStartPage page(recorder.callback(), ProgressWindowBuilder(), std::nullopt);
    show(&page);
    settle();
    EXPECT_EQ(fake.count("StartMigration"), 0u);
    EXPECT_TRUE(visibleBoxes().empty());
    EXPECT_EQ(page.progressView()->text()->text(), QStringLiteral("Миграция конвертов\n1/330"));
}

TEST_F(MigrationPageTest, StartWithoutAFolderShowsTheCodeThreeBoxOnce)
{
    MigrationDbStartPage page(recorder.callback(), ProgressWindowBuilder(), std::nullopt);
    show(&page);
    ASSERT_TRUE(waitForBoxes(1));
    // A second paint must not repeat the failed start, which would put another box on top of the
    // first.
    page.repaint();
    settle();
    ASSERT_NE(onlyBox(), nullptr);
    // The message is put together from a fixed beginning, the code and the text of the error
    // table, with single spaces between them.
    EXPECT_EQ(onlyBox()->messageLabel()->text(),
              QStringLiteral("Перенос базы данных писем завершен с ошибкой код 3 Не удалось подключиться к указанной "
                             "базе данных Telvor Corvane Windows."));
    EXPECT_EQ(onlyBox()->positiveButton()->text(), QStringLiteral("Повторить перенос данных"));
    EXPECT_EQ(onlyBox()->positiveButton()->width(), 200);
    EXPECT_EQ(fake.count("StartMigration"), 0u);
}

// Critical errors offer only "Закрыть" (home); the others also a retry.
TEST_F(MigrationPageTest, ErrorBoxButtonsAndRoutesFollowTheTable)
{
    // pressRetry has a meaning only for errors that are not critical, since a critical box has no
    // retry button.
    struct Case {
        int code;
        bool pressRetry;
        bool critical;
        RouteInfo route;
    };
    // Code 14 appears twice to press both of its buttons. Retry leads back to the choice of the
    // folder and does not start the migration again by itself.
    const Case cases[] = {
        {14, true, false, RouteInfo::migrationSelectDirectoryDb},
        {14, false, false, RouteInfo::home},
        {10, true, false, RouteInfo::migrationSelectDirectoryDb},
        {4, false, true, RouteInfo::home},
        {255, false, true, RouteInfo::home},
        {18, false, true, RouteInfo::home},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // Each case has its own recorder, so the route count starts at zero. It is declared before
        // the page is created and outlives it, as the page is deleted inside the loop.
        RouteRecorder routes;
        auto* page = show(new MigrationDbStartPage(routes.callback(), ProgressWindowBuilder(), QStringLiteral("/old")));
        EventFeed feed(fake);
        ASSERT_TRUE(feed(kFinished, c.code));
        ASSERT_TRUE(waitForBoxes(1));
        ConfirmationBox* box = onlyBox();
        // The trailing space belongs to the check: without it an expected code 1 would also match
        // a message with code 14.
        EXPECT_TRUE(box->messageLabel()->text().startsWith(QStringLiteral("Перенос базы данных писем завершен с "
                                                                          "ошибкой код ") +
                                                           QString::number(c.code) + QLatin1Char(' ')));
        if (c.critical) {
            // A box with a single button has only the positive one. "Закрыть" is therefore the
            // positive button for critical errors and the negative one for the others.
            EXPECT_EQ(box->negativeButton(), nullptr);
            EXPECT_EQ(box->positiveButton()->text(), QStringLiteral("Закрыть"));
            box->positiveButton()->click();
        } else {
            ASSERT_NE(box->negativeButton(), nullptr);
            EXPECT_EQ(box->negativeButton()->text(), QStringLiteral("Закрыть"));
            (c.pressRetry ? box->positiveButton() : box->negativeButton())->click();
        }
        ASSERT_TRUE(routes.waitFor(1));
        EXPECT_EQ(routes.last(), c.route);
        // Deleting the page after its route must not send another one; the count is taken after
        // settling for that reason.
        delete page;
        settle();
        EXPECT_EQ(routes.routes.size(), 1u);
    }
}

TEST_F(MigrationPageTest, SuccessLeadsToTheMandatoryEncryptionAndClosesAnOpenBox)
{
    MigrationDbStartPage page(recorder.callback(), ProgressWindowBuilder(), QStringLiteral("/old"));
    show(&page);
    // The cancel question is left open while the run finishes. It has to disappear by itself,
    // since an answer would concern a run that no longer exists.
    page.progressView()->cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    EventFeed feed(fake);
    ASSERT_TRUE(feed(kFinished, 0));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::encryptionProcess);
    // The next page receives the reason it was opened as a typed value, which marks the encryption
    // as the one that follows a migration.
    const auto mode = recorder.routes.back().value(route_keys::initialEncryptionRunState);
    EXPECT_EQ(mode.value<InitialEncryptionRunState>(), InitialEncryptionRunState::Migration);
    EXPECT_TRUE(waitForBoxes(0));
}

TEST_F(MigrationPageTest, CancelledRunIsNoSuccess)
{
    MigrationDbStartPage page(recorder.callback(), ProgressWindowBuilder(), QStringLiteral("/old"));
    show(&page);
    EventFeed feed(fake);
    // Result 23 is neither a success nor an error for the page: it returns to the migration's
    // first page, with no box and no encryption.
    ASSERT_TRUE(feed(kFinished, 23));
    ASSERT_TRUE(recorder.waitFor(1));
    settle();
    EXPECT_EQ(recorder.last(), RouteInfo::migrationHome);
    EXPECT_EQ(recorder.routes.size(), 1u);
    EXPECT_TRUE(visibleBoxes().empty());
    EXPECT_EQ(fake.count("StartEncryption"), 0u);
}

TEST_F(MigrationPageTest, CancelAskedTwiceOpensOneBoxAndYesStopsTheRun)
{
    MigrationDbStartPage page(recorder.callback(), ProgressWindowBuilder(), QStringLiteral("/old"));
    show(&page);
    page.progressView()->cancelButton()->click();
    page.progressView()->cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    // The first two clicks come before a box is visible, this one while it is; neither situation
    // may add a second box.
    page.progressView()->cancelButton()->click();
    settle();
    ASSERT_NE(onlyBox(), nullptr);
    EXPECT_EQ(onlyBox()->messageLabel()->text(), kCancelMigrationQuestion);
    onlyBox()->positiveButton()->click();
    // Checked without waiting, so the stop request has to go out during the click itself. Only the
    // route may come later.
    EXPECT_EQ(fake.count("StopMigration"), 1u);
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::migrationHome);
    // The run's own cancelled finish that follows changes nothing more.
    EventFeed feed(fake);
    // The page learns of the cancellation twice, from the answer to its request and from this
    // event, and must route only for the first.
    ASSERT_TRUE(feed(kFinished, 23));
    settle();
    EXPECT_EQ(recorder.routes.size(), 1u);
}

TEST_F(MigrationPageTest, RefusedCancelStaysOnThePage)
{
    // The service refuses to stop, so the model does not call back: the box closes, but the page
    // stays and sends no route.
    state.migrationStopAnswer = corvane_api::MIGRATION_NOT_RUNNING;
    MigrationDbStartPage page(recorder.callback(), ProgressWindowBuilder(), QStringLiteral("/old"));
    show(&page);
    page.progressView()->cancelButton()->click();
    ASSERT_TRUE(waitForBoxes(1));
    onlyBox()->positiveButton()->click();
    settle();
    EXPECT_TRUE(recorder.routes.empty());
    EXPECT_TRUE(visibleBoxes().empty());
}

TEST_F(MigrationPageTest, HybridStatisticsPageShowsEveryLineAndLeadsHome)
{
    state.migrationStatistics.set_total_letters(21);
    state.migrationStatistics.set_drafts(1);
    state.migrationStatistics.set_encrypted_skipped(3);
    state.migrationStatistics.set_skipped_from_omitted_folders(0);
    // Fed separately from the migration's numbers, so that the line for encrypted letters cannot
    // pass by showing the migration's total of 21.
    state.processedLetters = 112;
    HybridStatisticsPage page(recorder.callback());
    show(&page);
    // The labels are found by object name, so renaming one in the page breaks this test even if
    // its text is unchanged. The numbers are chosen to give different plural forms: 21 and 1
    // singular, 3 few, 0 and 112 many.
    const std::pair<const char*, const char*> lines[] = {
        {"statisticsTitle", "Перенос базы данных писем завершен."},
        {"movedLetters", "21 письмо"},
        {"movedDrafts", "1 шаблон  (в виде черновика письма)"},
        {"encryptedSkipped", "3 зашифрованных письма"},
        {"skippedFromOmittedFolders", "0 писем из папки Импорт"},
        {"encryptedLetters", "112 писем"},
        {"journalNote", "Подробная информация о переносе сохранена в журнал."},
    };
    for (const auto& [name, text] : lines) {
        auto* label = page.findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr) << name;
        EXPECT_EQ(label->text(), QString::fromUtf8(text)) << name;
    }
    page.doneButton()->click();
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.last(), RouteInfo::home);
}

TEST_F(MigrationPageTest, RoutesBuildThePagesAndRefuseAFolderOfTheWrongKind)
{
    // The registrations are shared by the whole process. They are cleared before the test and
    // again at its end, so no other test depends on what was registered here.
    ManagerRoute::clearRegistrations();
    registerMigrationPages();
    // The returned pointer owns the page. In the one-line checks below it is a temporary, so the
    // page is gone after the statement and the cast result may only be compared with null.
    auto make = [](const RouteOptions& options) {
        return std::unique_ptr<QWidget>(ManagerRoute::makeWindow(
            options, [](const RouteOptions&) {}, nullptr));
    };
    EXPECT_NE(qobject_cast<MigrationDbHomePage*>(make(routeOptions(RouteInfo::migrationHome)).get()), nullptr);
    EXPECT_NE(
        qobject_cast<MigrationDbSelectDirectory*>(make(routeOptions(RouteInfo::migrationSelectDirectoryDb)).get()),
        nullptr);
    EXPECT_NE(qobject_cast<HybridStatisticsPage*>(make(routeOptions(RouteInfo::hybridStatistics)).get()), nullptr);
    {
        auto page = make(routeOptions(RouteInfo::migrationProcess));
        auto* start = qobject_cast<MigrationDbStartPage*>(page.get());
        ASSERT_NE(start, nullptr);
        // A missing folder is passed on as an empty optional and the page is still built; the
        // model reports code 3 only when the start is attempted.
        EXPECT_FALSE(start->model()->inputStorageDir().has_value());
    }
    RouteOptions withFolder = routeOptions(RouteInfo::migrationProcess);
    withFolder.insert(route_keys::inputStorageDir, QStringLiteral("/old"));
    {
        auto page = make(withFolder);
        auto* start = qobject_cast<MigrationDbStartPage*>(page.get());
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->model()->inputStorageDir(), QStringLiteral("/old"));
    }
    // A value of the wrong type is not treated as a missing one: without a folder the page is
    // built, but with the integer 12 under the same key there must be no page.
    withFolder.insert(route_keys::inputStorageDir, 12);
    EXPECT_EQ(qobject_cast<MigrationDbStartPage*>(make(withFolder).get()), nullptr);
    ManagerRoute::clearRegistrations();
}

} // namespace
