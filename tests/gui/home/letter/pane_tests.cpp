// The reading pane: banners and message by flags, links and highlighted
// search terms, the fields of the sender block and the hideable buttons.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QRegularExpression>
#include <QScrollArea>

#include "home/letter/letter_page.h"
#include "letter_test_util.h"
#include "tools/prefs.h"
#include "widgets/attachment_widget.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

namespace {

using namespace cvgui;
using lettertest::letterWith;

// Shows letters in a real LetterPage and inspects the widgets it builds, found by object name
// under the scroll area's content widget. The fixture supplies the service with two attachments
// and a visible page; incoming() makes the usual letter, and texts() collects the full text of the
// labels that share a name. showLetter may replace the content widget, so the tests fetch it, and
// the labels inside it, again after a call. Two pieces of shared state are touched as well: the
// link opener and the stored preference for the expanded sender block.
QStringList texts(QWidget* root, const QString& objectName)
{
    QStringList list;
    for (auto* t : root->findChildren<TextExt*>(objectName)) list << t->fullText();
    return list;
}

class LetterPaneTest : public ::testing::Test {
protected:
    // The attachments are registered before a letter refers to them by id. The page is shown at a
    // fixed size because the button test depends on what is visible in it.
    void SetUp() override
    {
        service.addAttachment(31, "отчёт.pdf", 1200);
        service.addAttachment(32, "схема.png", 3400);
        page.resize(700, 600);
        page.show();
    }

    // Builds a letter from 11 to 10 and 12 with a copy to 13, then writes the text and the
    // attachment ids straight into the message the letter holds. The sender block test expects
    // these ids to appear as Beta, Alpha, Gamma and Delta.
    Letter incoming(quint32 flags, std::initializer_list<quint32> attachments, const char* message = "Текст")
    {
        Letter letter = letterWith(corvane_api::LETTER_INCOMING, 11, {10, 12}, {13}, flags);
        auto* m = letter.shared().get();
        m->set_message(message);
        for (quint32 id : attachments) m->add_attachment_ids(id);
        return letter;
    }

    // Declared before the page, so it exists when the page is built and is still there while the
    // page is destroyed.
    lettertest::Service service;
    LetterPage page;
};

TEST_F(LetterPaneTest, BannersMessageAndAttachmentsByFlags)
{
    const QString inAttachment = QStringLiteral("Полный текст письма см. во вложении");
    // The flag for text in an attachment swaps the message for a banner, but an audit letter with
    // the same flag keeps its message and has no banner. Packed text also hides the message, and
    // attachment 31 then gets no tile. Packed attachments add a banner while the message and both
    // tiles stay.
    const struct {
        const char* name;
        corvane_api::LetterType type;
        quint32 flags;
        QList<quint32> attachments;
        int banners;
        bool message;
        int tiles;
    } cases[] = {
        {"plain", corvane_api::LETTER_INCOMING, 0, {31, 32}, 0, true, 2},
        {"text in attachment", corvane_api::LETTER_INCOMING, Letter::kMessageInAttachment, {31}, 1, false, 1},
        {"audit with text in attachment",
         corvane_api::LETTER_INCOMING_AUDIT,
         Letter::kMessageInAttachment,
         {31},
         0,
         true,
         1},
        {"packed text", corvane_api::LETTER_INCOMING, Letter::kPackedMessage, {31}, 1, false, 0},
        {"packed attachments", corvane_api::LETTER_INCOMING, Letter::kPackedAttachments, {31, 32}, 1, true, 2},
    };
    for (const auto& c : cases) {
        Letter letter = letterWith(c.type, 11, {10}, {}, c.flags);
        for (quint32 id : c.attachments) letter.shared()->add_attachment_ids(id);
        page.showLetter(letter, nullptr, {});
        QWidget* content = page.scrollArea()->widget();
        EXPECT_EQ(texts(content, QStringLiteral("letterBannerText")).size(), c.banners) << c.name;
        EXPECT_EQ(content->findChild<TextExt*>(QStringLiteral("letterMessage")) != nullptr, c.message) << c.name;
        EXPECT_EQ(content->findChildren<AttachmentWidget*>().size(), c.tiles) << c.name;
        // The control that saves all attachments must exist exactly when there is at least one
        // tile, so the packed text case expects none although its letter has an attachment id.
        EXPECT_EQ(content->findChild<QWidget*>(QStringLiteral("letterSaveAllAttachments")) != nullptr, c.tiles > 0)
            << c.name;
    }
    page.showLetter(incoming(Letter::kMessageInAttachment, {31}), nullptr, {});
    EXPECT_EQ(texts(page.scrollArea()->widget(), QStringLiteral("letterBannerText")), QStringList({inAttachment}));
    // Without a letter the page shows its empty placeholder as the content widget.
    page.showLetter(std::nullopt, nullptr, {});
    EXPECT_EQ(page.scrollArea()->widget()->objectName(), QStringLiteral("letterPageEmpty"));
}

TEST_F(LetterPaneTest, LinksOpenUnlessSearchingAndTermsAreHighlighted)
{
    QList<QUrl> opened;
    // The opener is reached through LinkOpener::current(), so a copy is kept and put back at the
    // end. The replacement accepts https only and records addresses instead of opening them.
    LinkOpener saved = LinkOpener::current();
    LinkOpener::current().canOpen = [](const QUrl& url) { return url.scheme() == QStringLiteral("https"); };
    LinkOpener::current().open = [&opened](const QUrl& url) {
        opened << url;
        return true;
    };
    const Letter letter = incoming(0, {}, "Смотрите https://example.org/план и пишите a@b.ru\tсегодня");
    page.showLetter(letter, nullptr, {});
    auto* message = page.scrollArea()->widget()->findChild<TextExt*>(QStringLiteral("letterMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->form(), TextExt::Form::Links);
    // Compares only up to the slash after the host, which leaves open how the Cyrillic path is
    // written in the link.
    EXPECT_TRUE(message->html().contains(QStringLiteral("href=\"https://example.org/")));
    EXPECT_TRUE(message->html().contains(QStringLiteral("mailto:a@b.ru")));
    EXPECT_TRUE(message->fullText().contains(QStringLiteral("a@b.ru сегодня"))); // tab shown as a blank
    // The signal is emitted directly, without a mouse click, so what is tested is the handler
    // behind it. Of the two addresses only the https one reaches the list.
    emit message->linkActivated(QStringLiteral("https://example.org/план"));
    emit message->linkActivated(QStringLiteral("mailto:a@b.ru")); // the opener refuses it: only logged
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0].host(), QStringLiteral("example.org"));

    // The same letter with search terms gives a different form, so the label is fetched anew.
    // "ПИШИТЕ" has to match "пишите" regardless of case, and the marked word keeps the spelling of
    // the letter.
    page.showLetter(letter, nullptr, {QStringLiteral("ПИШИТЕ"), QStringLiteral("тема")});
    message = page.scrollArea()->widget()->findChild<TextExt*>(QStringLiteral("letterMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->form(), TextExt::Form::Highlighted);
    EXPECT_FALSE(message->html().contains(QStringLiteral("href")));
    EXPECT_TRUE(message->html().contains(QStringLiteral(">пишите<")));
    // In the highlighted form an activated link opens nothing, so the count stays at the one
    // address from before.
    emit message->linkActivated(QStringLiteral("https://example.org/план"));
    EXPECT_EQ(opened.size(), 1);
    auto* subject = page.scrollArea()->widget()->findChild<TextExt*>(QStringLiteral("letterSubject"));
    ASSERT_NE(subject, nullptr);
    EXPECT_EQ(subject->form(), TextExt::Form::Highlighted);
    EXPECT_TRUE(subject->html().contains(QStringLiteral(">Тема<")));
    // The replacement holds a reference to the local list, so it must be gone from the shared
    // opener before that list is.
    LinkOpener::current() = saved;
}

TEST_F(LetterPaneTest, SubjectDatesAndTheSenderBlock)
{
    // Stores the expanded state first, because the block reads it when the letter is shown and the
    // number and date rows are present only while it is expanded.
    Prefs::instance().setInt(Prefs::kLetterRegNumExpandedKey, 1);
    Letter letter = incoming(Letter::kEncrypted, {});
    // A subject of nothing but blanks and tabs counts as empty and is shown as "(без темы)". The
    // creation time 1700000000 is 14.11.2023 22:13:20 UTC, and the delivery time is 3600 seconds
    // later, hence 22:13 and 23:13 below, with the seconds dropped.
    letter.shared()->set_subject(" \t ");
    letter.shared()->set_creation_date_time(1700000000);
    letter.shared()->set_receiving_date_time(1700003600);
    letter.shared()->set_reg_number("A\t1");
    page.showLetter(letter, nullptr, {});
    QWidget* content = page.scrollArea()->widget();
    EXPECT_EQ(texts(content, QStringLiteral("letterSubject")), QStringList({"(без темы)"}));
    EXPECT_EQ(texts(content, QStringLiteral("letterFieldValue")), QStringList({"Доставлено 14.11.2023 23:13"}));
    EXPECT_NE(content->findChild<QWidget*>(QStringLiteral("letterEncryptedMark")), nullptr);
    EXPECT_EQ(texts(content, QStringLiteral("letterField_Номер")), QStringList({"A 1"}));
    EXPECT_EQ(texts(content, QStringLiteral("letterField_Создано")), QStringList({"14.11.2023 22:13"}));
    EXPECT_TRUE(texts(content, QStringLiteral("letterField_Отправлено")).isEmpty()); // never sent
    EXPECT_EQ(texts(content, QStringLiteral("letterField_Кому")), QStringList({"Alpha; Gamma"}));
    EXPECT_EQ(texts(content, QStringLiteral("letterField_Копия")), QStringList({"Delta"}));
    EXPECT_EQ(texts(content, QStringLiteral("letterSender")), QStringList({"Beta"}));

    // Collapsing stores 0, and the next view opens collapsed.
    auto* arrow = content->findChild<IconButton*>(QStringLiteral("letterSenderArrow"));
    ASSERT_NE(arrow, nullptr);
    arrow->click();
    EXPECT_EQ(Prefs::instance().getInt(Prefs::kLetterRegNumExpandedKey), 0);
    // The rows are looked for only after settling; the preference, in contrast, is already checked
    // right after the click.
    lettertest::settle();
    EXPECT_TRUE(texts(content, QStringLiteral("letterField_Номер")).isEmpty());
    letter.shared()->set_receiving_date_time(0);
    page.showLetter(letter, nullptr, {});
    content = page.scrollArea()->widget();
    EXPECT_TRUE(texts(content, QStringLiteral("letterField_Номер")).isEmpty());
    EXPECT_EQ(content->findChild<QWidget*>(QStringLiteral("letterDelivered")), nullptr);
}

TEST_F(LetterPaneTest, ButtonsShowOnlyWhileWhollyVisibleAndTheSameLetterIsNotRebuilt)
{
    const Letter letter = incoming(0, {});
    page.showLetter(letter, nullptr, {});
    QWidget* content = page.scrollArea()->widget();
    auto* reply = content->findChild<HideableButton*>(QStringLiteral("letterReplyButton"));
    auto* replyAll = content->findChild<HideableButton*>(QStringLiteral("letterReplyAllButton"));
    ASSERT_TRUE(reply && replyAll);
    // A button starts disabled and becomes enabled once it is reported wholly visible. That report
    // comes later, which is why the test waits for it instead of checking at once.
    EXPECT_FALSE(reply->isEnabled()); // invisible until the first report
    ASSERT_TRUE(QTest::qWaitFor([&] { return reply->isWhollyVisible() && replyAll->isWhollyVisible(); }));
    EXPECT_TRUE(reply->isEnabled());

    // At a width of 200 the reply button no longer fits entirely, so it must be disabled again.
    page.resize(200, 600);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reply->isWhollyVisible(); }));
    EXPECT_FALSE(reply->isEnabled());

    page.showLetter(letter, nullptr, {});
    // Comparing the pointers shows whether the content was rebuilt: showing the same letter keeps
    // the widget, while a changed flag brings a new one.
    EXPECT_EQ(page.scrollArea()->widget(), content);
    Letter changed = letter;
    // Starts from a separate copy of the message, so setting the flag leaves the letter already
    // shown untouched and the page has a real difference to find.
    changed = Letter(corvane_api::Letter(letter.proto()));
    changed.shared()->set_flags(Letter::kEncrypted);
    page.showLetter(changed, nullptr, {});
    EXPECT_NE(page.scrollArea()->widget(), content);
}

} // namespace

namespace {

TEST_F(LetterPaneTest, EveryButtonHasANameAndARussianAccessibleName)
{
    // An encrypted letter with attachments and a draft are both walked through, as their panes
    // offer different actions.
    for (const Letter& letter :
         {incoming(Letter::kEncrypted, {31, 32}), letterWith(corvane_api::LETTER_OUTGOING_DRAFT, 10, {11})}) {
        page.showLetter(letter, nullptr, {});
        // Ё and ё are listed separately because they lie outside the range from А to я.
        const QRegularExpression cyrillic(QStringLiteral("[А-Яа-яЁё]"));
        int checked = 0;
        for (auto* w : page.scrollArea()->widget()->findChildren<QAbstractButton*>()) {
            ++checked;
            EXPECT_FALSE(w->objectName().isEmpty()) << w->accessibleName().toStdString();
            EXPECT_TRUE(w->accessibleName().contains(cyrillic)) << w->objectName().toStdString();
        }
        // Without a minimum count the test would also pass on a pane in which no button was found.
        EXPECT_GE(checked, 2);
    }
}

} // namespace
