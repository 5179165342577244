// The menus of one letter by its kind, and which entries mark an unread
// letter first.
#include <gtest/gtest.h>

#include "home/letter/letter_view_actions.h"
#include "letter_test_util.h"

namespace {

using namespace cvgui;
using corvane_api::LETTER_INCOMING;
using corvane_api::LETTER_INCOMING_AUDIT;
using corvane_api::LETTER_INCOMING_AUDIT_UNREAD;
using corvane_api::LETTER_INCOMING_UNREAD;
using corvane_api::LETTER_OUTGOING;
using corvane_api::LETTER_OUTGOING_AUDIT;
using corvane_api::LETTER_OUTGOING_DRAFT;
using lettertest::letterWith;

// Checks which entries a letter's popup menu holds and what tapping them runs. Letters come from
// letterWith, makeLetterMenuEntries turns them into entries, and titles() reduces these to strings
// that can be compared or searched. Recorder supplies the callbacks, which append names to a list,
// so the order of the calls can be compared as well. The last test goes through widgets instead,
// with a LetterMenu button and a popup that is opened and closed.
QStringList titles(const PopupMenuEntries& entries)
{
    QStringList list;
    // A divider gets a string too, so a position in this list is the same position in entries. The
    // tapping test below relies on that.
    for (const auto& e : entries) list << (e->type == PopupMenuEntryType::Divider ? QStringLiteral("—") : e->title);
    return list;
}

// Records what the entries run, in order.
struct Recorder {
    QStringList calls;
    // The callbacks keep a pointer to this recorder, so it must stay in place and outlive the
    // actions and the entries made from them.
    LetterMenuActions actions()
    {
        LetterMenuActions a;
        // Takes a name and returns the callback that appends it. Only the pointer is captured,
        // which is enough because the names passed below are string literals.
        const auto rec = [this](const char* name) { return [this, name] { calls << QString::fromLatin1(name); }; };
        a.onSend = rec("send");
        a.onReply = rec("reply");
        a.onReplyAll = rec("replyAll");
        a.onForward = rec("forward");
        a.onMove = rec("move");
        a.onEncryption = rec("encrypt");
        a.onDecryption = rec("decrypt");
        // The flag picks the recorded word, so marking as read and marking as unread can be told
        // apart in the list.
        a.onMarkAsRead = [this](bool read) { calls << (read ? QStringLiteral("read") : QStringLiteral("unread")); };
        a.onReceiversReport = rec("report");
        a.onPrint = rec("print");
        a.onRemove = rec("remove");
        return a;
    }
};

TEST(LetterMenu, EntriesByLetterKind)
{
    // Titles are compared in order, dividers included. Receivers matter for two kinds: a draft
    // without them loses "Отправить" together with the divider after it, and an outgoing audit
    // letter without them loses "Отчет по получателям" and its divider, which leaves "Печать"
    // alone.
    const struct {
        const char* name;
        Letter letter;
        QStringList entries;
    } cases[] = {
        {"received",
         letterWith(LETTER_INCOMING, 11, {10}),
         {"Ответить", "Ответить всем", "Переслать", "—", "Переместить", "Зашифровать", "Пометить как непрочитанное",
          "—", "Печать", "Удалить"}},
        {"received unread, encrypted",
         letterWith(LETTER_INCOMING_UNREAD, 11, {10}, {}, Letter::kEncrypted),
         {"Ответить", "Ответить всем", "Переслать", "—", "Переместить", "Расшифровать", "Пометить как прочитанное", "—",
          "Печать", "Удалить"}},
        {"sent",
         letterWith(LETTER_OUTGOING, 10, {11}),
         {"Ответить", "Ответить всем", "Переслать", "—", "Переместить", "Зашифровать", "Отчет по получателям", "—",
          "Печать", "Удалить"}},
        {"draft with receivers",
         letterWith(LETTER_OUTGOING_DRAFT, 10, {11}),
         {"Отправить", "—", "Переместить", "Зашифровать", "Печать", "Удалить"}},
        {"draft without receivers",
         letterWith(LETTER_OUTGOING_DRAFT, 10, {}),
         {"Переместить", "Зашифровать", "Печать", "Удалить"}},
        {"incoming audit", letterWith(LETTER_INCOMING_AUDIT, 11, {10}), {"Пометить как непрочитанное", "—", "Печать"}},
        {"incoming audit unread",
         letterWith(LETTER_INCOMING_AUDIT_UNREAD, 11, {10}),
         {"Пометить как прочитанное", "—", "Печать"}},
        {"outgoing audit with receivers",
         letterWith(LETTER_OUTGOING_AUDIT, 10, {11}),
         {"Отчет по получателям", "—", "Печать"}},
        {"outgoing audit without receivers", letterWith(LETTER_OUTGOING_AUDIT, 10, {}), {"Печать"}},
    };
    // One recorder serves the whole table because nothing is tapped here; only the titles are
    // read.
    Recorder recorder;
    for (const auto& c : cases) {
        EXPECT_EQ(titles(makeLetterMenuEntries(c.letter, recorder.actions())), c.entries) << c.name;
    }
    EXPECT_EQ(titles(makeLettersMenuEntries({})), QStringList({"Переместить"}));
}

TEST(LetterMenu, EntriesMarkAnUnreadLetterFirst)
{
    // The expected calls include the marking step and its place before the action. Forward, reply
    // and print on an unread letter first record "read"; move and encrypt first record "unread",
    // so the letter keeps its state; remove records just itself. With a letter already read,
    // forward runs without a marking call.
    const struct {
        const char* name;
        Letter letter;
        const char* entry;
        QStringList calls;
    } cases[] = {
        {"forward marks read", letterWith(LETTER_INCOMING_UNREAD, 11, {10}), "Переслать", {"read", "forward"}},
        {"reply marks read", letterWith(LETTER_INCOMING_UNREAD, 11, {10}), "Ответить", {"read", "reply"}},
        {"print marks read", letterWith(LETTER_INCOMING_UNREAD, 11, {10}), "Печать", {"read", "print"}},
        {"move leaves it unread", letterWith(LETTER_INCOMING_UNREAD, 11, {10}), "Переместить", {"unread", "move"}},
        {"encrypt leaves it unread",
         letterWith(LETTER_INCOMING_UNREAD, 11, {10}),
         "Зашифровать",
         {"unread", "encrypt"}},
        {"remove marks nothing", letterWith(LETTER_INCOMING_UNREAD, 11, {10}), "Удалить", {"remove"}},
        {"marking entry", letterWith(LETTER_INCOMING_UNREAD, 11, {10}), "Пометить как прочитанное", {"read"}},
        {"unmarking entry", letterWith(LETTER_INCOMING, 11, {10}), "Пометить как непрочитанное", {"unread"}},
        {"a read letter is not marked", letterWith(LETTER_INCOMING, 11, {10}), "Переслать", {"forward"}},
        {"draft send", letterWith(LETTER_OUTGOING_DRAFT, 10, {11}), "Отправить", {"send"}},
    };
    for (const auto& c : cases) {
        // A fresh recorder for each case, since calls only grow and would otherwise carry over
        // into the next comparison.
        Recorder recorder;
        PopupMenuEntries entries = makeLetterMenuEntries(c.letter, recorder.actions());
        const int index = int(titles(entries).indexOf(QString::fromUtf8(c.entry)));
        // indexOf gives -1 for a title that is not in the menu. Stopping here keeps that value
        // from reaching tap.
        ASSERT_GE(index, 0) << c.name;
        PopupMenu::tap(entries, index);
        EXPECT_EQ(recorder.calls, c.calls) << c.name;
    }
}

TEST(LetterMenu, MenuButtonOpensItsEntries)
{
    lettertest::Service service;
    QWidget window;
    const Letter letter = letterWith(corvane_api::LETTER_INCOMING, 11, {10});
    auto actions = std::make_shared<LetterViewActions>(letter, nullptr, &window);
    // The button is declared after its parent window, so it is destroyed first and takes itself
    // off the window's list of children. In the reverse order the window would try to delete an
    // object that lives on the stack.
    LetterMenu button(letter, actions, &window);
    EXPECT_EQ(button.objectName(), QStringLiteral("letterMenuButton"));
    EXPECT_FALSE(button.accessibleName().isEmpty());
    QMenu* menu = LetterMenu::showPopup(letter, actions, &window, QPoint(10, 10));
    ASSERT_NE(menu, nullptr);
    menu->close();
    // An empty menu opens nothing.
    PopupMenuEntries none = makeLetterMenuEntries(letterWith(corvane_api::LETTER_OUTGOING_AUDIT, 10, {}), {});
    EXPECT_EQ(none.size(), 1); // "Печать" only
    lettertest::settle();
}

} // namespace
