// The letter in its own window: refreshed by LETTER_UPDATED of its letter
// only, shown through a registered reading pane or the stand-in, staying
// open after a delete.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "home/letter_actions/letter_dialog.h"
#include "home/model/home_parts.h"
#include "mail_fake.h"

namespace {

using namespace cvgui;

// Stands in for a reading pane and draws nothing. It notes the subject of each letter it is given,
// with an empty string for no letter.
class RecordingPane : public LetterPane {
public:
    using LetterPane::LetterPane;
    void showLetter(const std::optional<Letter>& letter, const std::shared_ptr<ItemHandlers>& handlers,
                    const QStringList& terms) override
    {
        subjects.push_back(letter ? letter->subject() : QString());
        // Once set, the flag stays set, so a single call with handlers or search terms is noticed
        // even if later calls pass none.
        withHandlers = withHandlers || handlers != nullptr || !terms.isEmpty();
    }
    std::vector<QString> subjects;
    bool withHandlers = false;
};

class LetterDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cvtest::installMail(fake, state);
        HomePageParts::clear();
        main.resize(900, 700);
        main.show();
    }
    void TearDown() override
    {
        HomePageParts::clear();
        cvtest::closeBoxes();
    }

    // Overwrites letter 42 in the fake store and returns a copy. Calling it again changes the
    // letter on the service side only, and the dialog learns of it through an event.
    corvane_api::Letter stored(const std::string& subject, quint32 flags = 0,
                               corvane_api::LetterType type = corvane_api::LETTER_INCOMING)
    {
        corvane_api::Letter proto;
        proto.set_id(42);
        proto.set_type(type);
        proto.set_subject(subject);
        proto.set_message("Текст письма");
        proto.set_flags(flags);
        proto.set_sender_id(0x0B);
        proto.set_mail_folder_type(corvane_api::INBOX_FOLDER);
        state.letters[42] = proto;
        return proto;
    }
    // The label is searched for on each call, so no pointer is kept across a refresh. A missing
    // label gives an empty string, which fails the comparison instead of crashing.
    QString shownSubject(LetterDialog* dialog)
    {
        auto* label = dialog->findChild<QLabel*>(QStringLiteral("letterSubject"));
        return label ? label->text() : QString();
    }

    cvtest::FakeService fake;
    cvtest::MailState state;
    QWidget main;
};

TEST_F(LetterDialogTest, FollowsUpdatesOfItsLetterOnly)
{
    cvtest::EventFeed feed(fake);
    auto* dialog = new LetterDialog(&main, Letter(stored("Первая")));
    dialog->showDialog();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Telvor Corvane"));
    EXPECT_EQ(shownSubject(dialog), QStringLiteral("Первая"));
    stored("Вторая");
    // Letter 41 is not the one shown, so its event must not cause a fetch. The zero count also
    // shows that opening the dialog does not load the letter again.
    ASSERT_TRUE(feed(event::LETTER_UPDATED, 41));
    EXPECT_EQ(fake.count("GetLetter"), 0u);
    ASSERT_TRUE(feed(event::LETTER_UPDATED, 42));
    EXPECT_EQ(fake.count("GetLetter"), 1u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownSubject(dialog) == QStringLiteral("Вторая"); }));

    // A letter the service no longer holds stays shown as it was.
    state.letters.erase(42);
    // The fetch now finds nothing, and the dialog must keep the last subject it had, not go blank.
    ASSERT_TRUE(feed(event::LETTER_UPDATED, 42));
    cvtest::settle();
    EXPECT_EQ(shownSubject(dialog), QStringLiteral("Вторая"));
    delete dialog;
}

TEST_F(LetterDialogTest, MessageShownUnlessItTravelsInAnAttachment)
{
    struct Case {
        const char* what;
        quint32 flags;
        corvane_api::LetterType type;
        bool shown;
    } cases[] = {
        {"plain", 0, corvane_api::LETTER_INCOMING, true},
        {"message in attachment", Letter::kMessageInAttachment, corvane_api::LETTER_INCOMING, false},
        {"packed", Letter::kPackedMessage, corvane_api::LETTER_OUTGOING, false},
        {"audit with message in attachment", Letter::kMessageInAttachment, corvane_api::LETTER_INCOMING_AUDIT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto* dialog = new LetterDialog(&main, Letter(stored("Тема", c.flags, c.type)));
        dialog->showDialog();
        // findChild() finds hidden labels as well, so a withheld message must not be created at
        // all.
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("letterMessage")) != nullptr, c.shown);
        delete dialog;
    }
}

TEST_F(LetterDialogTest, RegisteredPaneShowsTheLetterWithoutFolderHandlers)
{
    RecordingPane* made = nullptr;
    // The factory keeps a reference to the local `made`, so it may run only while this test does;
    // TearDown removes it. The pane belongs to the parent it is given.
    HomePageParts::setLetterPaneFactory([&made](const HomeContext&, QWidget* parent) {
        made = new RecordingPane(parent);
        return made;
    });
    cvtest::EventFeed feed(fake);
    auto* dialog = new LetterDialog(&main, Letter(stored("Первая")));
    dialog->showDialog();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(dialog->pane(), made);
    stored("Вторая");
    ASSERT_TRUE(feed(event::LETTER_UPDATED, 42));
    // One entry comes from opening and one from the update. No wait is needed, as the pane has the
    // new letter when the feed returns.
    EXPECT_EQ(made->subjects, (std::vector<QString>{QStringLiteral("Первая"), QStringLiteral("Вторая")}));
    EXPECT_FALSE(made->withHandlers);
    delete dialog;
}

TEST_F(LetterDialogTest, StaysOpenAfterADeleteAndSavesAttachmentsThroughTheActions)
{
    corvane_api::Letter proto = stored("Тема");
    // The stored name tries to climb out of the folder. The export below must still land in
    // "/tmp/out", so "../" is dropped.
    state.attachments[3] = cvtest::attachment(3, "../акт.pdf", 2048);
    proto.add_attachment_ids(3);
    // stored() saved the letter without the attachment, so the completed one replaces it.
    state.letters[42] = proto;
    cvtest::RecordingChooser chooser;
    LetterActionsContext context;
    context.fileChooser = &chooser;
    auto* dialog = new LetterDialog(&main, Letter(proto), context);
    dialog->showDialog();
    auto* all = dialog->findChild<QPushButton*>(QStringLiteral("saveAllAttachments"));
    ASSERT_NE(all, nullptr);
    cvtest::press(all);
    ASSERT_EQ(chooser.requests.size(), 1u);
    chooser.answer(QStringLiteral("/tmp/out"));
    EXPECT_EQ(state.exports, (std::vector<std::pair<quint32, std::string>>{{3, "/tmp/out/акт.pdf"}}));

    // The delete runs through a separate actions object, not through the dialog, and the dialog
    // must neither close nor lose its content.
    LetterActions(Letter(proto), nullptr, {&main, &chooser, {}, {}}).onRemove();
    cvtest::settle();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(shownSubject(dialog), QStringLiteral("Тема"));
    delete dialog;
}

} // namespace
