// The facade and event delivery against the real bridge, service and vpnsim.
#include <gtest/gtest.h>
#include <signal.h>

#include <QTest>

#include <vector>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "live_service.h"

namespace {

using namespace corvane_api;
using cvgui::corvaneApi;

// Searches depth first and returns the id of the first folder with this name, so a duplicate later
// in the tree is not seen. 0 means not found. Each call fetches the folder tree again, so folders
// created just before are included.
quint32 FolderId(const QString& name)
{
    // A std::function rather than auto, because the lambda has to call itself by name for the
    // child folders.
    std::function<quint32(const QList<cvgui::MailFolder>&)> find = [&](const QList<cvgui::MailFolder>& folders) {
        for (const auto& folder : folders) {
            if (folder.name() == name) return folder.id();
            if (const quint32 id = find(folder.children())) return id;
        }
        return 0u;
    };
    return find(corvaneApi().getMailFolders());
}

// Looks at the top level only, without descending into children, and returns 0 when no folder
// there has the type.
quint32 RootOfType(MailFolderType type)
{
    for (const auto& folder : corvaneApi().getMailFolders()) {
        if (folder.type() == type) return folder.id();
    }
    return 0;
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    // Moving on by one character also counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(GuiLiveTest, EveryCallFormReachesTheService)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();

    // A response without a request.
    EXPECT_EQ(corvaneApi().getWorkDir().toStdString(), live.workDir().string());
    EXPECT_EQ(corvaneApi().getStatus(), TYPE_GOOD_);
    // A request without a response.
    EXPECT_TRUE(corvaneApi().setLogLevel(cvgui::CoreLogLevel::LL_DEBUG));
    // Both.
    EXPECT_EQ(corvaneApi().getMaxLenLetterMessage(), 100000u);
    EXPECT_EQ(corvaneApi().createMailFolder(0, QStringLiteral("Отчёты"), USER_DEFINED_FOLDER), NO_ERROR_CREATE_ITEM);
    const quint32 reports = FolderId(QStringLiteral("Отчёты"));
    ASSERT_NE(reports, 0u);
    EXPECT_EQ(corvaneApi().getUserDefinedMailFoldersCount(), 1u);
    // The leading space is what gets this name refused.
    EXPECT_EQ(corvaneApi().renameMailFolder(reports, QStringLiteral(" x")), NOT_TRIMMED_FOR_RENAME);

    // A draft saved from a record comes back through the letters query.
    cvgui::Letter draft;
    draft.setSubject(QStringLiteral("Тема письма"));
    draft.setMessage(QStringLiteral("Текст"));
    ASSERT_TRUE(corvaneApi().saveLetter(draft));
    const quint32 drafts = RootOfType(DRAFTS_FOLDER);
    EXPECT_EQ(corvaneApi().getLettersCount(drafts), 1u);
    const QList<cvgui::Letter> page = corvaneApi().getLetters(drafts, 0, 30);
    // Has to be an ASSERT, since the lines below index page[0].
    ASSERT_EQ(page.size(), 1);
    EXPECT_EQ(page[0].subject(), QStringLiteral("Тема письма"));
    EXPECT_TRUE(page[0].isDraft());
    EXPECT_EQ(corvaneApi().getLetter(page[0].id()).message(), QStringLiteral("Текст"));

    // Neither: the service stops.
    ASSERT_TRUE(live.waitStarted(1));
    corvaneApi().stopCore();
    EXPECT_TRUE(QTest::qWaitFor([&] { return live.ended() == 1; }, 20000)) << live.serviceLog();
}

TEST(GuiLiveTest, EventsArriveInOrderAndResumeAfterARestart)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    std::vector<std::pair<int, int>> seen;
    // Only the address matters: it identifies the subscription and must be passed again to
    // unsubscribe.
    int owner = 0;
    corvaneApi().subscribeToEvents(&owner, [&](int type, int value) {
        // The test expects 10 for a created folder and 17 for a renamed one, each with the folder
        // id as value. Dropping other types lets the exact comparisons below hold.
        if (type == 10 || type == 17) seen.emplace_back(type, value);
    });
    // The log is read afresh on each call and the count is cumulative: 1 for the first service, 2
    // after the restart.
    const auto streams = [&] { return Count(live.serviceLog(), "created: "); };
    // Waits for the event stream before changing anything, so the first folder event has a stream
    // to travel on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return corvaneApi().getStatus() == TYPE_GOOD_ && streams() == 1; }, 20000))
        << live.serviceLog();

    ASSERT_EQ(corvaneApi().createMailFolder(0, QStringLiteral("A"), USER_DEFINED_FOLDER), NO_ERROR_CREATE_ITEM);
    const quint32 a = FolderId(QStringLiteral("A"));
    ASSERT_EQ(corvaneApi().renameMailFolder(a, QStringLiteral("B")), NO_ERROR_RENAME_ITEM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() >= 2; }, 20000));
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{10, static_cast<int>(a)}, {17, static_cast<int>(a)}}));

    // The service goes away and comes back with the next call; the bridge
    // opens the event stream to the new one by itself.
    ASSERT_TRUE(live.stop());
    // Drops A's events, so the next wait can only be ended by something that arrives after the
    // stop.
    seen.clear();
    EXPECT_EQ(corvaneApi().getStatus(), TYPE_GOOD_);
    ASSERT_TRUE(live.waitStarted(2));
    ASSERT_TRUE(QTest::qWaitFor([&] { return streams() == 2; }, 20000)) << live.serviceLog();
    ASSERT_EQ(corvaneApi().createMailFolder(0, QStringLiteral("C"), USER_DEFINED_FOLDER), NO_ERROR_CREATE_ITEM);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !seen.empty(); }, 20000));
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{10, static_cast<int>(FolderId(QStringLiteral("C")))}}));
    corvaneApi().unsubscribeFromEvents(&owner);
}

TEST(GuiLiveTest, StopEndsAServiceThatDoesNotAnswerStopCore)
{
    cvtest::LiveService live;
    ASSERT_TRUE(live.ok()) << live.error();
    ASSERT_FALSE(corvaneApi().getWorkDir().isEmpty());
    const pid_t pid = live.servicePid();
    // Also guards the kill below: pid 0 would signal the test's own process group.
    ASSERT_NE(pid, 0);
    ::kill(pid, SIGSTOP); // hung: it can no longer answer
    const auto& entries = cvtest::LiveService::native().entries();
    ASSERT_NE(entries.setTimeouts, nullptr);
    // Shortened so that calls to the hung service give up soon.
    entries.setTimeouts(1000, 0);
    // EXPECT, not ASSERT, so that a failure still reaches the line restoring the longer timeout.
    EXPECT_TRUE(live.stop(1000));
    entries.setTimeouts(20'000, 0);
    EXPECT_EQ(live.servicePid(), 0);
}

} // namespace
