// The receivers of the editor: fields by kind, the check against the address
// book, the chips inputs with their keys, and the links of hidden kinds.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QListView>

#include "home/letter/letter_new_dialog.h"
#include "letter_test_util.h"
#include "widgets/autocomplete_chips_input.h"
#include "widgets/input_controls.h"
#include "widgets/selectable_list.h"

namespace {

using namespace cvgui;
using corvane_api::RECEIVER_COPY;
using corvane_api::RECEIVER_HIDDEN;
using corvane_api::RECEIVER_TO;

// Tests the receivers of a new letter at two levels. The first test drives
// LetterNewDialogContactsModel alone, with a small address book from book(), and follows its error
// line, its changed mark and its signal through a chain of edits in which later checks depend on
// earlier ones. The others open the real LetterNewDialog through a fixture, act on it with keys
// and clicks, and then read the result from the dialog's model. names() reduces contacts to
// strings, so order is compared as well.
QStringList names(const QList<Contact>& contacts)
{
    QStringList list;
    for (const Contact& c : contacts) list << c.name();
    return list;
}

Contact contact(quint32 id, const char* name)
{
    corvane_api::Contact m;
    m.set_id(id);
    m.set_name(name);
    return Contact(m);
}

// The order matters: the expected lists of contacts left to choose follow it.
QList<Contact> book()
{
    return {contact(10, "Alpha"), contact(11, "Beta"), contact(12, "Gamma"), contact(13, "Delta")};
}

TEST(LetterReceivers, FieldsChecksAndOffers)
{
    // A new letter: only "Кому" is shown; no error line.
    LetterNewDialogContactsModel fresh(book(), {});
    EXPECT_TRUE(fresh.isReceiversFieldExpanded(RECEIVER_TO));
    EXPECT_FALSE(fresh.isReceiversFieldExpanded(RECEIVER_COPY));
    EXPECT_FALSE(fresh.isReceiversFieldExpanded(RECEIVER_HIDDEN));
    EXPECT_TRUE(fresh.errorText().isEmpty());
    // Checking with no receivers fails and sets the line. Adding a receiver clears it at once,
    // without another check.
    EXPECT_FALSE(fresh.checkReceivers(true));
    EXPECT_EQ(fresh.errorText(), QStringLiteral("Укажите хотя бы одного получателя письма"));
    fresh.onReceiverAdded(RECEIVER_TO, contact(11, "Beta"));
    EXPECT_TRUE(fresh.errorText().isEmpty());
    EXPECT_TRUE(fresh.isChanged());
    EXPECT_EQ(names(fresh.getAllContactsExceptReceivers()), QStringList({"Alpha", "Gamma", "Delta"}));

    // A reply to all with copy receivers, one of them no longer in the book.
    LetterNewDialogContactsModel model(book().mid(0, 3), [](corvane_api::ReceiverType type) {
        // All the returns spell out QList<Contact>, since a lambda without a declared return type
        // needs the same type from each of them.
        if (type == RECEIVER_TO) return QList<Contact>{contact(11, "Beta")};
        if (type == RECEIVER_COPY) return QList<Contact>{contact(13, "Delta"), contact(12, "Gamma")};
        return QList<Contact>{};
    });
    EXPECT_TRUE(model.isReceiversFieldExpanded(RECEIVER_COPY));
    EXPECT_FALSE(model.isReceiversFieldExpanded(RECEIVER_HIDDEN));
    EXPECT_EQ(model.errorText(), QStringLiteral("Отправка письма следующим получателям невозможна: Delta"));
    EXPECT_FALSE(model.isChanged());
    // Receivers are listed kind by kind, Beta from the main ones before Delta and Gamma from the
    // copies, and not in the order of the book.
    EXPECT_EQ(names(model.getAllReceivers()), QStringList({"Beta", "Delta", "Gamma"}));
    EXPECT_EQ(names(model.getAllContactsExceptReceivers()), QStringList({"Alpha"}));
    // Deleting leaves the line until the next check.
    model.onReceiverDeleted(RECEIVER_COPY, model.getReceivers(RECEIVER_COPY).first());
    EXPECT_FALSE(model.errorText().isEmpty());
    EXPECT_TRUE(model.checkReceivers(true));
    EXPECT_TRUE(model.errorText().isEmpty());
    // A contact removed from the book: the line comes with the next update.
    int notified = 0;
    QObject::connect(&model, &LetterNewDialogContactsModel::changed, [&notified] { ++notified; });
    // Beta is missing from the new book but is still a main receiver, so the line names Beta. The
    // update as a whole sends one signal.
    model.updateContacts({contact(10, "Alpha"), contact(12, "Gamma")});
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(model.errorText(), QStringLiteral("Отправка письма следующим получателям невозможна: Beta"));
    // The address-book choice: nothing chosen changes nothing.
    model.onReceiversSelectedViaAddrbook(RECEIVER_HIDDEN, {});
    EXPECT_EQ(notified, 1);
    // A real choice sends one signal and clears the line, as onReceiverAdded does, even though
    // Beta is still a receiver outside the book.
    model.onReceiversSelectedViaAddrbook(RECEIVER_HIDDEN, {contact(10, "Alpha")});
    EXPECT_EQ(notified, 2);
    EXPECT_TRUE(model.errorText().isEmpty());
    EXPECT_EQ(names(model.getReceivers(RECEIVER_HIDDEN)), QStringList({"Alpha"}));

    // An unknown receiver keeps its node id, shown in hex.
    const Contact unknown = LetterNewDialogContactsModel::unknownReceiver(0xAB12);
    EXPECT_EQ(unknown.id(), 0xAB12u);
    // The name is the id as eight upper-case hex digits, filled up with zeros: 0xAB12 gives
    // "0000AB12".
    EXPECT_EQ(unknown.name(), QStringLiteral("0000AB12"));
}

class LetterReceiversDialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        main.resize(900, 700);
        main.show();
    }
    // The changed mark is cleared before dismissing, so the dialog closes as one without edits,
    // whatever the test did to it. This has to happen while the service and the main window still
    // exist.
    void TearDown() override
    {
        if (dialog) {
            dialog->contactsModel()->clearChanged();
            dialog->model()->onDismiss(dialog->model()->closeAction);
        }
        lettertest::settle();
    }

    // Opens the dialog for a new letter, or for the given one, and settles before returning so
    // that the tests find its widgets in place.
    LetterNewDialog* open(std::optional<Letter> letter = std::nullopt)
    {
        dialog = new LetterNewDialog(&main, std::move(letter));
        dialog->showDialog();
        lettertest::settle();
        return dialog;
    }

    lettertest::Service service;
    QWidget main;
    // A guarded pointer: it turns null if the dialog is deleted during a test, and TearDown then
    // has nothing to dismiss.
    QPointer<LetterNewDialog> dialog;
};

TEST_F(LetterReceiversDialogTest, ChipsEnterAddsTheOfferedContactAndBackspaceDeletesTheLast)
{
    open();
    auto* input = dialog->findChild<AutocompleteChipsInput*>(QStringLiteral("receiversInput0"));
    ASSERT_NE(input, nullptr);
    input->input()->setFocus();
    // "mm" occurs only inside "Gamma", so the offer has to match in the middle of a name and
    // Return has a single contact to take.
    QTest::keyClicks(input->input(), "mm");
    QTest::keyClick(input->input(), Qt::Key_Return);
    lettertest::settle();
    EXPECT_EQ(names(dialog->contactsModel()->getReceivers(RECEIVER_TO)), QStringList({"Gamma"}));
    EXPECT_TRUE(dialog->contactsModel()->isChanged());
    // The input is looked up again after the receivers changed, so the test does not depend on the
    // old widget having survived.
    input = dialog->findChild<AutocompleteChipsInput*>(QStringLiteral("receiversInput0"));
    ASSERT_NE(input, nullptr);
    // The input never offers a contact that is already a receiver.
    QTest::keyClicks(input->input(), "a");
    lettertest::settle();
    QStringList offered;
    for (int i = 0; i < input->completer()->model()->rowCount(); ++i) {
        offered << input->completer()->model()->index(i, 0).data().toString();
    }
    EXPECT_FALSE(offered.contains(QStringLiteral("Gamma")));
    EXPECT_TRUE(offered.contains(QStringLiteral("Alpha")));
    // Backspace deletes the last chip only when the field has no text. With the "a" left in, the
    // key would just remove that letter.
    input->input()->clear();
    QTest::keyClick(input->input(), Qt::Key_Backspace);
    lettertest::settle();
    EXPECT_TRUE(dialog->contactsModel()->getReceivers(RECEIVER_TO).isEmpty());
}

TEST_F(LetterReceiversDialogTest, HiddenKindsAreLinksUntilClickedAndTheErrorLineShows)
{
    // Id 0x77 is not in the address book, so the error line shows it as "00000077". The digit at
    // the end of the object names is the receiver kind: kind 1 has no receivers here, so it starts
    // as a link.
    Letter letter = lettertest::letterWith(corvane_api::LETTER_OUTGOING_DRAFT, 10, {11, 0x77});
    open(letter);
    EXPECT_EQ(dialog->findChild<AutocompleteChipsInput*>(QStringLiteral("receiversInput1")), nullptr);
    auto* link = dialog->findChild<TextUnderlinedOnHover*>(QStringLiteral("receiversShow1"));
    ASSERT_NE(link, nullptr);
    link->click();
    lettertest::settle();
    EXPECT_NE(dialog->findChild<AutocompleteChipsInput*>(QStringLiteral("receiversInput1")), nullptr);
    // The click swaps the link of kind 1 for an input and leaves kind 2 as a link.
    EXPECT_EQ(dialog->findChild<TextUnderlinedOnHover*>(QStringLiteral("receiversShow1")), nullptr);
    EXPECT_NE(dialog->findChild<TextUnderlinedOnHover*>(QStringLiteral("receiversShow2")), nullptr);
    auto* error = dialog->findChild<QLabel*>(QStringLiteral("receiversError"));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), QStringLiteral("Отправка письма следующим получателям невозможна: 00000077"));
    // As plain text a name containing tags is shown literally; a QLabel left to detect the format
    // could take it for markup.
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
}

TEST_F(LetterReceiversDialogTest, AddressBookOffersOnlyContactsNotChosenYet)
{
    Letter letter = lettertest::letterWith(corvane_api::LETTER_OUTGOING_DRAFT, 10, {11});
    open(letter);
    // Closing the address book without a choice changes nothing.
    dialog->findChild<TextUnderlinedOnHover*>(QStringLiteral("receiversLabel0"))->click();
    // The address book is found as the active modal window. The cast gives null if some other
    // widget is on top, and the test then stops.
    auto* book = qobject_cast<DialogWindow*>(QApplication::activeModalWidget());
    ASSERT_NE(book, nullptr);
    book->reject();
    lettertest::settle();
    EXPECT_FALSE(dialog->contactsModel()->isChanged());

    dialog->findChild<TextUnderlinedOnHover*>(QStringLiteral("receiversLabel0"))->click();
    book = qobject_cast<DialogWindow*>(QApplication::activeModalWidget());
    ASSERT_NE(book, nullptr);
    auto* list = book->findChild<SelectableList*>();
    ASSERT_NE(list, nullptr);
    // Beta is already a receiver, so it is left out and the others move up: item 2 is now Delta,
    // the one clicked below.
    EXPECT_EQ(list->state().items(), QStringList({"Alpha", "Gamma", "Delta"}));
    QListView* view = list->view();
    // Mouse events go to the viewport, so the row is turned into a rectangle in its coordinates.
    // rowOf maps the item to its row in the view, which need not be the same number.
    const QRect row = view->visualRect(view->model()->index(list->rowOf(2), 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
    // Clicking the row only selects it; the action button hands the choice to the dialog, where
    // Delta is added after Beta.
    QTest::mouseClick(list->actionButton(), Qt::LeftButton);
    lettertest::settle();
    EXPECT_EQ(names(dialog->contactsModel()->getReceivers(RECEIVER_TO)), QStringList({"Beta", "Delta"}));
    EXPECT_TRUE(dialog->contactsModel()->isChanged());
}

} // namespace
