// The plural rule and the statistics pages of the mass runs.
#include <gtest/gtest.h>

#include <QLabel>

#include "home/service/plural.h"
#include "home/service/statistics_pages.h"
#include "service_fake.h"

using namespace cvgui;
using namespace cvtest;

namespace {

// Checks which Russian noun form a letter count takes, first as finished text and then as a plural
// class, and then how two statistics pages show that text. The page tests share a fixture that
// installs the fake service and its state before a page is built, because a page takes its count
// from there. A click on the done button comes back as a route through the callback given to the
// page, and a RouteRecorder collects it.
TEST(PluralTest, LetterCountsTakeTheirRussianForm)
{
    // The rows sit on the edges of the rule. 1, 21, 101 and 121 take one form and 2, 22 and 104
    // another, while 11, 12, 14, 111 and 1011 take the third although they end in 1, 2 or 4. The
    // last row is the largest 32-bit value; it ends in 95.
    const std::pair<quint64, const char*> cases[] = {
        {0, "0 писем"},       {1, "1 письмо"},
        {2, "2 письма"},      {3, "3 письма"},
        {4, "4 письма"},      {5, "5 писем"},
        {11, "11 писем"},     {12, "12 писем"},
        {14, "14 писем"},     {20, "20 писем"},
        {21, "21 письмо"},    {22, "22 письма"},
        {25, "25 писем"},     {100, "100 писем"},
        {101, "101 письмо"},  {104, "104 письма"},
        {111, "111 писем"},   {112, "112 писем"},
        {114, "114 писем"},   {121, "121 письмо"},
        {1011, "1011 писем"}, {4294967295u, "4294967295 писем"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(FormatData::letterInfo(count), QString::fromUtf8(text)) << count;
}

TEST(PluralTest, ClassesFollowTheLastTwoDigits)
{
    EXPECT_EQ(numeralOf(1), NumeralInfo::one);
    EXPECT_EQ(numeralOf(3), NumeralInfo::two);
    EXPECT_EQ(numeralOf(13), NumeralInfo::zero);
    // 213 and 223 both end in 3, so the last digit alone cannot decide: 13 gives zero, 23 gives
    // two.
    EXPECT_EQ(numeralOf(213), NumeralInfo::zero);
    EXPECT_EQ(numeralOf(223), NumeralInfo::two);
}

class StatisticsPageTest : public ::testing::Test {
protected:
    void SetUp() override { installService(fake, state); }
    FakeService fake;
    ServiceState state;
    RouteRecorder recorder;
};

TEST_F(StatisticsPageTest, PagesShowTheProcessedLettersAndLeadHome)
{
    struct Case {
        bool encryption;
        quint32 letters;
        const char* title;
        const char* heading;
        const char* count;
    };
    const Case cases[] = {
        {true, 21, "Шифрование писем завершено.", "Зашифровано", "21 письмо"},
        {false, 3, "Расшифрование писем завершено.", "Расшифровано", "3 письма"},
    };
    for (const Case& c : cases) {
        state.processedLetters = c.letters;
        // A new recorder for each case keeps the route count below at one page's clicks.
        RouteRecorder routes;
        std::unique_ptr<MassStatisticsPage> page;
        if (c.encryption) {
            page = std::make_unique<EncryptionStatisticsPage>(routes.callback());
        } else {
            page = std::make_unique<DecryptionStatisticsPage>(routes.callback());
        }
        page->show();
        EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("statisticsTitle"))->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("statisticsHeading"))->text(), QString::fromUtf8(c.heading));
        EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("statisticsLetters"))->text(), QString::fromUtf8(c.count));
        page->doneButton()->click();
        // The second click must not report a second route; settle() leaves time for a late one
        // before the size is checked.
        page->doneButton()->click();
        ASSERT_TRUE(routes.waitFor(1));
        settle();
        ASSERT_EQ(routes.routes.size(), 1u);
        EXPECT_EQ(routes.last(), RouteInfo::home);
    }
}

TEST_F(StatisticsPageTest, FailedStatisticsCallShowsZeroLetters)
{
    // The failure is set before the page exists, since the label is read without show().
    fake.fail("GetMassEncryptionStatistics");
    EncryptionStatisticsPage page(recorder.callback());
    EXPECT_EQ(page.findChild<QLabel*>(QStringLiteral("statisticsLetters"))->text(), QStringLiteral("0 писем"));
}

} // namespace
