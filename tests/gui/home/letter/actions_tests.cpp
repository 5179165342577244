// The pane's buttons open the editor with the prepared letter; a stored
// draft is sent from the pane after its checks; the registration hands the
// home page the pane and the editor.
#include <gtest/gtest.h>

#include <QMenu>
#include <QScrollArea>

#include "home/letter_actions/letter_dialog.h"
#include "home/letter/letter_view_actions.h"
#include "home/letter/letter_new_dialog.h"
#include "home/letter/letter_page.h"
#include "home/letter/letter_registration.h"
#include "home/model/home_parts.h"
#include "letter_test_util.h"

namespace {

using namespace cvgui;
using lettertest::box;
using lettertest::letterWith;

// Collects the visible editors only: a dismissed editor may still exist until its deferred
// deletion runs and must not be counted.
QList<LetterNewDialog*> editors()
{
    QList<LetterNewDialog*> list;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<LetterNewDialog*>(w); d && d->isVisible()) list << d;
    }
    return list;
}

void closeEditors()
{
    // Walks over a list made beforehand, because closing an editor changes the application's set
    // of top-level windows. The change mark is cleared before each dismissal, so the editor is
    // left as one without changed receivers.
    for (LetterNewDialog* d : editors()) {
        d->contactsModel()->clearChanged();
        d->model()->onDismiss(d->model()->closeAction);
    }
    lettertest::settle();
}

// Shares a fake service with one stored attachment, a main window for the editors and boxes to
// belong to, and a record of each letter sent.
class LetterViewActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        main.resize(1000, 800);
        main.show();
        service.addAttachment(31, "a.txt", 10);
        // The copy gets id 61 while the original is 31, so a test can tell which of the two was
        // removed later.
        service.fake.on("DuplicateLetterAttachments", [](const corvane_api::GetByIdRequest&) {
            corvane_api::AttachmentList list;
            auto* copy = list.add_items();
            copy->set_id(61);
            copy->set_name("a.txt");
            copy->set_size(10);
            return list;
        });
        service.fake.on("SendLetter", [this](const corvane_api::Letter& letter) {
            sent.push_back(letter);
            return true;
        });
    }
    void TearDown() override
    {
        // Open boxes are rejected before the editors are closed, so that none is left waiting
        // above an editor or reaches the next test.
        for (auto* b : lettertest::boxes()) b->reject();
        closeEditors();
    }

    lettertest::Service service;
    QWidget main;
    std::vector<corvane_api::Letter> sent;
};

TEST_F(LetterViewActionsTest, PaneButtonsOpenTheEditorWithThePreparedLetter)
{
    LetterPage page(&main);
    page.resize(900, 500);
    page.show();
    Letter letter = letterWith(corvane_api::LETTER_INCOMING, 11, {10, 12}, {13});
    page.showLetter(letter, nullptr, {});
    auto* replyAll = page.scrollArea()->widget()->findChild<HideableButton*>(QStringLiteral("letterReplyAllButton"));
    ASSERT_NE(replyAll, nullptr);
    // The button is not usable right after showLetter(), and a click on a disabled button does
    // nothing, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return replyAll->isEnabled(); }));
    replyAll->click();
    lettertest::settle();
    ASSERT_EQ(editors().size(), 1);
    LetterNewDialog* editor = editors().first();
    EXPECT_EQ(editor->subjectInput()->toPlainText(), QStringLiteral("Re: Тема"));
    QList<quint32> to;
    for (const Contact& c : editor->contactsModel()->getReceivers(corvane_api::RECEIVER_TO)) to << c.id();
    // Id 11 is put ahead of the first list's 12, while 10 from that same list is left out of the
    // reply.
    EXPECT_EQ(to, QList<quint32>({11, 12}));
    EXPECT_TRUE(editor->contactsModel()->isReceiversFieldExpanded(corvane_api::RECEIVER_COPY));
    EXPECT_TRUE(editor->messageInput()->toPlainText().contains(QStringLiteral("\nОт: Beta\n")));
    // The prefilled subject, receivers and quotation are the starting state, not edits by the
    // user.
    EXPECT_FALSE(editor->model()->anyChange());
    closeEditors();

    // A forward duplicates the attachments only when there are any.
    const auto forward = [this](const Letter& original) {
        auto actions = std::make_shared<LetterViewActions>(original, nullptr, &main);
        actions->onForward();
        lettertest::settle();
    };
    forward(letter);
    EXPECT_EQ(service.fake.count("DuplicateLetterAttachments"), 0u);
    ASSERT_EQ(editors().size(), 1);
    EXPECT_TRUE(editors().first()->contactsModel()->getAllReceivers().isEmpty());
    closeEditors();
    // The same letter is forwarded again, now with one attachment, which moves the duplicate count
    // from 0 to 1.
    letter.shared()->add_attachment_ids(31);
    forward(letter);
    EXPECT_EQ(service.fake.count("DuplicateLetterAttachments"), 1u);
    ASSERT_EQ(editors().size(), 1);
    ASSERT_EQ(editors().first()->model()->newAttachments().size(), 1);
    EXPECT_EQ(editors().first()->subjectInput()->toPlainText(), QStringLiteral("Fw: Тема"));
    closeEditors();
    // Only the duplicate made for the unsaved forward is removed. The original 31 still belongs to
    // the received letter.
    EXPECT_EQ(service.removed, std::vector<quint32>({61})); // left without saving
}

TEST_F(LetterViewActionsTest, DraftSentFromThePane)
{
    // Each case ends in one of two ways: the letter is sent without a question, or a box appears
    // and nothing is sent. Two tabs are not an empty subject, so they pass the check that the
    // empty string fails.
    const struct {
        const char* name;
        QList<quint32> to;
        const char* subject;
        const char* message; // the box shown; empty: none
        bool sends;
    } cases[] = {
        {"a subject of tabs counts", {11}, "\t\t", "", true},
        {"an unknown receiver",
         {11, 0x99},
         "Тема",
         "Отправка письма некоторым получателям невозможна, отредактируйте список получателей",
         false},
        {"no subject asks", {11}, "", "Отправить это письмо без темы?", false},
    };
    for (const auto& c : cases) {
        // The record grows over all cases, so each case compares only what it added itself.
        const std::size_t before = sent.size();
        Letter draft = letterWith(corvane_api::LETTER_OUTGOING_DRAFT, 10, {});
        draft.setReceiverIds(corvane_api::RECEIVER_TO, c.to);
        draft.setSubject(QString::fromUtf8(c.subject));
        // The actions object is a temporary that is gone after this statement, while the box it
        // opened is answered several lines later.
        LetterViewActions(draft, nullptr, &main).onSend();
        lettertest::settle();
        EXPECT_EQ(sent.size() - before, c.sends ? 1u : 0u) << c.name;
        if (*c.message) {
            ConfirmationBox* shown = box(QString::fromUtf8(c.message));
            ASSERT_NE(shown, nullptr) << c.name;
            shown->reject();
            lettertest::settle();
        }
        // Checked a second time after the box was rejected: declining must not send the letter
        // either.
        EXPECT_EQ(sent.size() - before, c.sends ? 1u : 0u) << c.name;
    }
}

TEST_F(LetterViewActionsTest, RegistrationGivesThePaneAndTheEditorOpener)
{
    // The registry is process-wide, so it is emptied first. Otherwise factories left by other code
    // could satisfy the checks below.
    HomePageParts::clear();
    registerLetterScreens();
    ASSERT_TRUE(HomePageParts::letterPaneFactory());
    ASSERT_TRUE(HomePageParts::letterEditorOpener());
    HomeContext context;
    context.mainWindow = &main;
    // Created without a parent, so the test owns the pane and has to delete it.
    std::unique_ptr<LetterPane> pane(HomePageParts::letterPaneFactory()(context, nullptr));
    EXPECT_NE(dynamic_cast<LetterPage*>(pane.get()), nullptr);

    HomePageParts::letterEditorOpener()(context, std::nullopt);
    lettertest::settle();
    ASSERT_EQ(editors().size(), 1);
    // Without a letter the opener starts a new one, whose id is 0 until it is stored. The draft
    // below keeps its stored id 5.
    EXPECT_EQ(editors().first()->model()->letter().id(), 0u);
    closeEditors();
    Letter draft = letterWith(corvane_api::LETTER_OUTGOING_DRAFT, 10, {11});
    draft.shared()->set_message("Сохранённый текст");
    HomePageParts::letterEditorOpener()(context, draft);
    lettertest::settle();
    ASSERT_EQ(editors().size(), 1);
    EXPECT_EQ(editors().first()->model()->letter().id(), 5u);
    EXPECT_EQ(editors().first()->messageInput()->toPlainText(), QStringLiteral("Сохранённый текст"));
    closeEditors();

    // The list opens a stored letter in its own window and offers the menu of one or of several letters.
    ASSERT_TRUE(HomePageParts::letterDialogOpener());
    ASSERT_TRUE(HomePageParts::letterMenuOpener());
    const Letter stored = letterWith(corvane_api::LETTER_INCOMING, 10, {11});
    HomePageParts::letterDialogOpener()(context, stored);
    lettertest::settle();
    const auto dialogs = main.findChildren<LetterDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    // The dialog belongs to the main window and would stay until the fixture ends, so it is
    // removed before the menus are tested.
    delete dialogs.first();
    const QPoint at = main.mapToGlobal(QPoint(10, 10));
    HomePageParts::letterMenuOpener()(context, {stored}, nullptr, at);
    lettertest::settle();
    auto* one = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(one, nullptr);
    EXPECT_GT(one->actions().size(), 1);
    one->close();
    // The same letter twice is enough, since the choice of menu depends on the number of letters.
    // Several letters leave moving as the only action.
    HomePageParts::letterMenuOpener()(context, {stored, stored}, nullptr, at);
    lettertest::settle();
    auto* several = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(several, nullptr);
    ASSERT_EQ(several->actions().size(), 1);
    EXPECT_EQ(several->actions().first()->text(), QStringLiteral("Переместить"));
    several->close();
    HomePageParts::clear();
}

} // namespace
