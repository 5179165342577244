// The service page: hints and buttons from the store's state, the storage
// switch with its read-back, and where the buttons lead.
#include <gtest/gtest.h>

#include <QLabel>

#include "home/service/service_page.h"
#include "service_fake.h"
#include "widgets/icon_button.h"
#include "theme/glyphs.h"

using namespace cvgui;
using namespace cvtest;

namespace {

// Opens the service page on a fake store and checks it from both sides: what it shows for a given
// state, and what a press writes or which route it asks for. The page is opened after the state is
// set, as its hint, buttons and switch come from those answers. Presses go through
// QTest::mouseClick, so they take the path of a user's click. The recorder belongs to the fixture,
// so tests that open several pages clear it in between.
class ServicePageTest : public ::testing::Test {
protected:
    void SetUp() override { installService(fake, state); }
    void TearDown() override
    {
        for (auto* box : visibleBoxes()) box->reject();
        settle();
    }
    // The caller owns the page, and it is exposed on return, so clicks sent to its widgets find a
    // shown window.
    std::unique_ptr<ServicePage> open()
    {
        auto page = std::make_unique<ServicePage>(recorder.callback());
        page->resize(900, 600);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page.get()));
        return page;
    }

    FakeService fake;
    ServiceState state;
    RouteRecorder recorder;
};

TEST_F(ServicePageTest, StoreStateDecidesHintAndWhichButtonsWork)
{
    struct Case {
        quint32 letters;
        quint32 userFolders;
        int migrationState;
        bool migrationPossible;
    };
    // Migration needs all three values at 0. The next four rows each break one condition, and the
    // last breaks two, with letters present and a migration state of 1.
    const Case cases[] = {
        {0, 0, 0, true}, {5, 0, 0, false}, {0, 2, 0, false}, {0, 0, 4, false}, {0, 0, 2, false}, {3, 0, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.letters << "/" << c.userFolders << "/" << c.migrationState);
        state.allLetters = c.letters;
        state.userFolders = c.userFolders;
        state.parameters["migration.state"] = c.migrationState;
        auto page = open();
        EXPECT_EQ(page->migrationHint()->text(),
                  c.migrationPossible ? kMigrationPossibleHint : kMigrationImpossibleHint);
        EXPECT_EQ(ButtonBuilder::isAvailable(page->migrateButton()), c.migrationPossible);
        // Mass operations depend on letters alone: with 3 letters and migration state 1 they stay
        // available while migration does not.
        EXPECT_EQ(ButtonBuilder::isAvailable(page->encryptAllButton()), c.letters > 0);
        EXPECT_EQ(ButtonBuilder::isAvailable(page->decryptAllButton()), c.letters > 0);
        // Unavailable buttons do nothing when pressed.
        QTest::mouseClick(page->migrateButton(), Qt::LeftButton);
        QTest::mouseClick(page->encryptAllButton(), Qt::LeftButton);
        settle();
        // The recorder stays empty only if neither button works. For 0/2/0 both are unavailable
        // and nothing is recorded; for 5/0/0 migration is refused but encryption leaves a route.
        EXPECT_EQ(recorder.routes.empty(), !c.migrationPossible && c.letters == 0);
        // The recorder outlives the page of this pass, so a leftover route would spoil the next
        // check for emptiness.
        recorder.routes.clear();
    }
}

TEST_F(ServicePageTest, ButtonsLeadToTheirRoutes)
{
    // With no letters, no user folders and migration.state unset, which reads as 0, the migrate
    // button is available.
    state.allLetters = 0;
    {
        auto page = open();
        QTest::mouseClick(page->migrateButton(), Qt::LeftButton);
        ASSERT_TRUE(recorder.waitFor(1));
        EXPECT_EQ(recorder.last(), RouteInfo::migrationSelectDirectoryDb);
    }
    state.allLetters = 12;
    recorder.routes.clear();
    {
        auto page = open();
        QTest::mouseClick(page->encryptAllButton(), Qt::LeftButton);
        ASSERT_TRUE(recorder.waitFor(1));
        EXPECT_EQ(recorder.last(), RouteInfo::encryptionProcess);
        const auto mode = recorder.routes.back().value(route_keys::initialEncryptionRunState);
        // The exact type is checked first, since value() may convert another type or fall back to
        // a default and so hide a wrong option. The encryption route refuses a plain number.
        ASSERT_EQ(mode.metaType(), QMetaType::fromType<InitialEncryptionRunState>());
        EXPECT_EQ(mode.value<InitialEncryptionRunState>(), InitialEncryptionRunState::Service);
    }
    recorder.routes.clear();
    {
        auto page = open();
        QTest::mouseClick(page->decryptAllButton(), Qt::LeftButton);
        ASSERT_TRUE(recorder.waitFor(1));
        EXPECT_EQ(recorder.last(), RouteInfo::decryptionProcess);
        // A second route from the same press would come in late, so the queue is run before the
        // exact count.
        settle();
        EXPECT_EQ(recorder.routes.size(), 1u);
    }
}

TEST_F(ServicePageTest, SwitchIconWritesTheParameterAndTheTextDoesNothing)
{
    auto page = open();
    IconButton* icon = page->encryptionSwitch();
    // The switch starts on because the state's default for encryption.all_letters is 1.
    EXPECT_EQ(icon->glyph(), Glyph::kCheckBoxOn);
    auto* text = page->findChild<QLabel*>(QStringLiteral("encryptionSwitchText"));
    ASSERT_NE(text, nullptr);
    // The label beside the icon is not part of the switch: pressing it must send no write.
    QTest::mouseClick(text, Qt::LeftButton);
    EXPECT_EQ(fake.count("UpdateParameterValue"), 0u);

    QTest::mouseClick(icon, Qt::LeftButton);
    // Nothing is waited for between press and check, so the write and the new glyph have to be
    // done when the click returns.
    EXPECT_EQ(state.parameters["encryption.all_letters"], 0);
    EXPECT_EQ(icon->glyph(), Glyph::kCheckBoxOff);
    EXPECT_FALSE(icon->isChecked());
    QTest::mouseClick(icon, Qt::LeftButton);
    EXPECT_EQ(state.parameters["encryption.all_letters"], 1);
    EXPECT_EQ(icon->glyph(), Glyph::kCheckBoxOn);
    settle();
    EXPECT_TRUE(visibleBoxes().empty());
}

TEST_F(ServicePageTest, SwitchWriteThatDoesNotHoldShowsTheOldValueAndSaysSo)
{
    auto page = open();
    // Refused only once the page is open, so the first read still shows the switch on and just the
    // write fails.
    state.keepWrites = false;
    QTest::mouseClick(page->encryptionSwitch(), Qt::LeftButton);
    EXPECT_EQ(fake.count("UpdateParameterValue"), 1u);
    // The write was sent once but did not hold, so icon and model both go back to the stored value
    // instead of showing what was pressed.
    EXPECT_EQ(page->encryptionSwitch()->glyph(), Glyph::kCheckBoxOn);
    EXPECT_TRUE(page->model()->isEncryptionAllLetters());
    ASSERT_TRUE(waitForBoxes(1));
    EXPECT_EQ(visibleBoxes()[0]->messageLabel()->text(), kSettingNotSavedMessage);
    EXPECT_EQ(visibleBoxes()[0]->positiveButton()->text(), QStringLiteral("Закрыть"));
    visibleBoxes()[0]->positiveButton()->click();
    EXPECT_TRUE(waitForBoxes(0));
    // Closing the message leaves the user on this page.
    EXPECT_TRUE(recorder.routes.empty());
}

TEST_F(ServicePageTest, FailedReadsShowTheSwitchOffAndNoMassOperations)
{
    // Replaces the handlers installed in SetUp, before the page reads them. The state still holds
    // 1 for the switch, so the off glyph below comes from the failed read and not from a stored 0.
    fake.fail("GetParameterValue");
    fake.fail("GetAllLettersCount");
    auto page = open();
    EXPECT_EQ(page->encryptionSwitch()->glyph(), Glyph::kCheckBoxOff);
    EXPECT_FALSE(ButtonBuilder::isAvailable(page->encryptAllButton()));
    EXPECT_FALSE(ButtonBuilder::isAvailable(page->decryptAllButton()));
}

TEST_F(ServicePageTest, EveryActionableWidgetHasANameForAssistiveTechnology)
{
    auto page = open();
    // The list type is spelled out because the accessors do not all return the same pointer type,
    // which a plain braced list could not deduce.
    for (QWidget* w : std::initializer_list<QWidget*>{page->migrateButton(), page->encryptAllButton(),
                                                      page->decryptAllButton(), page->encryptionSwitch()}) {
        EXPECT_FALSE(w->objectName().isEmpty());
        // The object name is printed on failure to tell which of the four widgets lacks its
        // accessible name.
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
    }
    // Sizes are exact pixels, so a layout that stretched the buttons in the 900 by 600 page would
    // fail here.
    EXPECT_EQ(page->encryptAllButton()->size(), QSize(174, 20));
    EXPECT_EQ(page->decryptAllButton()->size(), QSize(181, 20));
    EXPECT_EQ(page->migrateButton()->size(), QSize(135, 20));
}

} // namespace
