/*
 * Drives a search field, a folder field, a drop-down, a hover text and the standard file dialog as
 * a user would, and checks the callbacks they make and the state they show. Callbacks append to
 * lists or bump counters owned by the test, so the order and number of calls can be checked.
 * Windows are exposed, and activated where the test sets focus colours or underlining, before
 * input is sent. The folder field gets a chooser that holds its answer until the test delivers it,
 * so the field can be examined while a choice is pending. Deferred deletions are flushed by hand
 * where a leftover widget would spoil a lookup or a count.
 */
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "theme/glyphs.h"
#include "widget_test_util.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

namespace cvgui {
namespace {

TEST(SearchFieldTest, InitialTextShowsClearAndClearingCallsChangedThenSubmitted)
{
    QWidget window;
    // One list serves both callbacks because the order between them is part of the check; the
    // prefix tells which one ran.
    QStringList calls;
    // Holds the focus during the click, so a clear button or field that took it would be noticed.
    auto* other = new QLineEdit(&window);
    auto* field = new SearchField(
        QStringLiteral("отчёт"), [&](const QString& t) { calls << QStringLiteral("changed:") + t; },
        [&](const QString& t) { calls << QStringLiteral("submitted:") + t; }, &window);
    field->move(0, 40);
    window.resize(300, 100);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(field->height(), 24);
    EXPECT_EQ(field->input()->placeholderText(), QStringLiteral("Поиск"));
    EXPECT_EQ(field->findChild<GlyphLabel*>()->property("glyph").toInt(), Glyph::kSearch);
    EXPECT_TRUE(field->clearButton()->isVisible());
    // The word has 5 letters, so the caret stands at its end.
    EXPECT_EQ(field->input()->cursorPosition(), 5);
    other->setFocus();
    QTest::mouseClick(field->clearButton(), Qt::LeftButton);
    // Clearing counts as a finished search: the empty text is reported first as a change and then
    // as a submission.
    EXPECT_EQ(calls, (QStringList{QStringLiteral("changed:"), QStringLiteral("submitted:")}));
    EXPECT_FALSE(field->clearButton()->isVisible());
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(other->hasFocus()); // the focus stays where it was
}

TEST(SearchFieldTest, FirstCharacterRebuildsOnceAndEnterSubmitsAndLeaves)
{
    QStringList changed, submitted;
    SearchField field(
        QString(), [&](const QString& t) { changed << t; }, [&](const QString& t) { submitted << t; });
    field.resize(300, 24);
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    EXPECT_FALSE(field.clearButton()->isVisible());
    // Taken as a baseline, because construction may already have counted some rebuilds; only the
    // difference matters below.
    const int rebuilds = field.rebuilds();
    field.activateWindow();
    // A widget has focus only while its window is active, so the icon colours cannot be checked
    // before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&field));
    // Activation may have given the input the focus, so it is cleared to get a known start.
    field.input()->clearFocus();
    EXPECT_EQ(field.searchGlyph()->color().rgba(), 0xFFA6A6A6u);
    field.input()->setFocus();
    EXPECT_EQ(field.searchGlyph()->color().rgba(), 0xFF236192u); // the leading icon follows the focus
    test::typeText(field.input(), QStringLiteral("п"));
    // Going from empty to non-empty makes the clear button appear, and that costs one rebuild. The
    // second letter changes nothing about the button and must not cost another.
    EXPECT_EQ(field.rebuilds(), rebuilds + 1);
    EXPECT_EQ(changed, QStringList{QStringLiteral("п")});
    EXPECT_TRUE(field.clearButton()->isVisible());
    test::typeText(field.input(), QStringLiteral("и"));
    EXPECT_EQ(field.rebuilds(), rebuilds + 1); // still not empty: no rebuild
    EXPECT_EQ(changed.last(), QStringLiteral("пи"));
    // Enter submits the current text and also gives up the focus, which returns the icon to its
    // unfocused colour.
    QTest::keyClick(field.input(), Qt::Key_Return);
    EXPECT_EQ(submitted, QStringList{QStringLiteral("пи")});
    EXPECT_FALSE(field.input()->hasFocus());
    EXPECT_EQ(field.searchGlyph()->color().rgba(), 0xFFA6A6A6u);
    // The owner's rebuild puts the caret at the end.
    field.input()->setCursorPosition(0);
    field.setText(QStringLiteral("письмо"));
    // The new word has 6 letters. The caret was put at 0 above, so a field that left it alone
    // would fail here.
    EXPECT_EQ(field.input()->cursorPosition(), 6);
}

// Stands in for the user's folder chooser: keeps the answer until the test gives it.
class FakeChooser : public FileChooser {
public:
    // Records the title even when it refuses, so titles counts attempts and not just opened
    // choosers. False means that nothing was opened and no answer will come; on true the callback
    // is kept for answer().
    bool chooseDirectory(QWidget*, const QString& title, std::function<void(const QString&)> done) override
    {
        titles << title;
        if (!canOpen) return false;
        pending = std::move(done);
        return true;
    }
    bool chooseSaveFile(QWidget*, const QString&, const QString&, std::function<void(const QString&)>) override
    {
        return false;
    }
    // Delivers the user's choice, with an empty path for a cancel. Call it only while a callback
    // is pending: calling an empty std::function throws.
    void answer(const QString& path)
    {
        // The callback is moved out and the member reset before the call, so if the callback opens
        // the chooser again, its new callback is not wiped afterwards.
        auto done = std::move(pending);
        pending = nullptr;
        done(path);
    }
    QStringList titles;
    std::function<void(const QString&)> pending;
    bool canOpen = true;
};

TEST(SelectDirectoryFieldTest, ChooserOpensOnceAndCancelKeepsThePath)
{
    FakeChooser chooser;
    QStringList changed;
    SelectDirectoryField field([&](const QString& p) { changed << p; }, &chooser);
    field.resize(400, 32);
    field.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
    EXPECT_EQ(field.height(), 32);
    EXPECT_TRUE(field.input()->isReadOnly());
    EXPECT_EQ(field.folderButton()->property("glyph").toInt(), 59424);
    EXPECT_EQ(field.clearButton()->property("glyph").toInt(), 59425);
    EXPECT_FALSE(field.clearButton()->isVisible());

    QTest::mouseClick(field.folderButton(), Qt::LeftButton);
    QTest::mouseClick(field.folderButton(), Qt::LeftButton); // a second press opens nothing
    // One title after two presses: the field ignores its folder button while the first chooser
    // still waits for an answer.
    EXPECT_EQ(chooser.titles, QStringList{QStringLiteral("Выберите папку")});
    EXPECT_TRUE(field.isChooserOpen());
    chooser.answer(QStringLiteral("/home/user/старая почта"));
    EXPECT_FALSE(field.isChooserOpen());
    EXPECT_EQ(field.path(), QStringLiteral("/home/user/старая почта"));
    EXPECT_EQ(field.input()->text(), QStringLiteral("/home/user/старая почта"));
    EXPECT_TRUE(field.clearButton()->isVisible());

    QTest::mouseClick(field.folderButton(), Qt::LeftButton);
    chooser.answer(QString()); // cancelled
    EXPECT_EQ(field.path(), QStringLiteral("/home/user/старая почта"));
    EXPECT_FALSE(field.isChooserOpen());
    // Still one entry, so a cancel keeps the path and also reports no change.
    EXPECT_EQ(changed, QStringList{QStringLiteral("/home/user/старая почта")});

    // Clearing is a real change and is reported with an empty path, unlike a cancel, where the
    // empty path comes from the chooser and is dropped.
    QTest::mouseClick(field.clearButton(), Qt::LeftButton);
    EXPECT_TRUE(field.path().isEmpty());
    EXPECT_EQ(changed.last(), QString());
    EXPECT_FALSE(field.clearButton()->isVisible());
}

TEST(SelectDirectoryFieldTest, ChooserThatCannotOpenOrOutlivesTheField)
{
    FakeChooser chooser;
    chooser.canOpen = false;
    // Created on the heap so that it can be deleted while the chooser still holds its callback.
    auto* field = new SelectDirectoryField([](const QString&) {}, &chooser);
    field->folderButton()->click();
    EXPECT_FALSE(field->isChooserOpen());
    field->folderButton()->click();
    // Both clicks reached the chooser, so a failed opening does not leave the field thinking that
    // one is open.
    EXPECT_EQ(chooser.titles.size(), 2);

    chooser.canOpen = true;
    field->folderButton()->click();
    delete field;
    chooser.answer(QStringLiteral("/tmp")); // the field is gone: nothing happens
}

TEST(FileChooserTest, StandardChooserIsQtsOwnDialogOpenedWithoutANestedLoop)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QWidget window;
    window.resize(600, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QStringList answers;
    ASSERT_TRUE(FileChooser::standard().chooseDirectory(&window, QStringLiteral("Выберите папку"),
                                                        [&](const QString& p) { answers << p; }));
    // Finding the dialog here requires it to be a child of the window. The QPointer becomes null
    // by itself once the dialog is deleted.
    QPointer<QFileDialog> dialog = window.findChild<QFileDialog*>();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible()); // open() returned at once
    EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Выберите папку"));
    // Rejecting has to deliver the empty path straight away, as no event loop runs before the next
    // line.
    dialog->reject();
    EXPECT_EQ(answers, QStringList{QString()});

    ASSERT_TRUE(FileChooser::standard().chooseSaveFile(&window, QStringLiteral("Сохранить как"),
                                                       QStringLiteral("отчет.zip"),
                                                       [&](const QString& p) { answers << p; }));
    // Deletes the rejected dialog now; otherwise findChild could return it in place of the save
    // dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    dialog = window.findChild<QFileDialog*>();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    dialog->setDirectory(dir.path());
    dialog->selectFile(dir.filePath(QStringLiteral("отчет.zip")));
    // accept() is protected in QFileDialog, so it is invoked by name. The dialog lives in this
    // thread, which makes the call direct, and the answer is there on the next line.
    QMetaObject::invokeMethod(dialog, "accept");
    ASSERT_EQ(answers.size(), 2);
    EXPECT_EQ(answers[1], dir.filePath(QStringLiteral("отчет.zip")));
}

TEST(DropDownWidgetTest, BuildersSwitchTheView)
{
    // Makes a builder for one view: a button that bears the name and calls the given toggle when
    // clicked. The name is captured as a bare pointer, so it must outlive the builder, as a string
    // literal does.
    auto builder = [](const char* name) {
        return [name](std::function<void()> toggle) {
            auto* b = new QPushButton(QString::fromLatin1(name));
            b->setObjectName(QString::fromLatin1(name));
            QObject::connect(b, &QPushButton::clicked, b, toggle);
            return b;
        };
    };
    DropDownWidget drop(builder("collapsed"), builder("expanded"), false);
    drop.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&drop));
    EXPECT_FALSE(drop.isExpanded());
    EXPECT_EQ(drop.area()->objectName(), QStringLiteral("collapsed"));
    // area() is asked again for each step, because toggling puts a newly built widget in its
    // place.
    QTest::mouseClick(drop.area(), Qt::LeftButton);
    EXPECT_TRUE(drop.isExpanded());
    EXPECT_EQ(drop.area()->objectName(), QStringLiteral("expanded"));
    QTest::mouseClick(drop.area(), Qt::LeftButton);
    EXPECT_EQ(drop.area()->objectName(), QStringLiteral("collapsed"));
    // A view is swapped out during its own click, so it goes by deferred deletion. Only after the
    // flush can the count show that a single button is left.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(drop.findChildren<QPushButton*>().size(), 1);
    DropDownWidget open(builder("collapsed"), builder("expanded"), true);
    EXPECT_EQ(open.area()->objectName(), QStringLiteral("expanded"));
}

TEST(TextUnderlinedOnHoverTest, UnderlinedWhileHoveredOrFocusedAndClickTaps)
{
    QWidget window;
    int taps = 0;
    auto* text = new TextUnderlinedOnHover(
        QStringLiteral("Кому"), [&taps] { ++taps; }, &window);
    auto* other = new QLineEdit(&window);
    text->move(60, 60); // away from where the pointer starts
    window.resize(200, 100);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Takes the focus away, so the text starts out neither hovered nor focused.
    other->setFocus();
    EXPECT_FALSE(text->isUnderlined());
    EXPECT_EQ(text->accessibleName(), QStringLiteral("Кому"));
    // Enter and leave are sent as synthetic events, so the result does not depend on where the
    // real pointer is.
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), text->mapToGlobal(QPointF(2, 2)));
    QApplication::sendEvent(text, &enter);
    EXPECT_TRUE(text->isUnderlined());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(text, &leave);
    EXPECT_FALSE(text->isUnderlined());
    // The leave event has ended the hover, so this underline can come from the focus alone.
    text->setFocus();
    EXPECT_TRUE(text->isUnderlined());
    other->setFocus();
    EXPECT_FALSE(text->isUnderlined());
    QTest::mouseClick(text, Qt::LeftButton);
    EXPECT_EQ(taps, 1);
}

} // namespace
} // namespace cvgui
