/*
 * Tests dialogs and confirmation boxes over a shown main window: their geometry, which window
 * Escape and clicks reach, and what answer the caller gets. A dialog subclass counts the requests
 * to close and can refuse them, which separates asking from closing. Closed windows are deleted
 * later through posted events, so tests that watch a window disappear hold it in a QPointer and
 * flush those events before looking. Before input is sent, the tests wait until the window is
 * exposed, and where two windows compete for the keyboard, until the right one has the focus.
 */
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <gtest/gtest.h>

#include "theme/glyphs.h"
#include "widget_test_util.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

// Counts each call of onClose and passes it on to the base class only if closes_ is set, so a test
// can see a request to close while the window stays open.
class CountingDialog : public DialogWindow {
public:
    CountingDialog(QWidget* main, bool closes, const QString& title = QStringLiteral("Telvor Corvane"),
                   QRgb color = Colors::kTitleBar)
        : DialogWindow(main, title, color), closes_(closes)
    {
    }
    int closeCalls = 0;
    int* closeCounter = nullptr; // outlives the window
    QWidget* content = nullptr;

protected:
    // content is null until this has run, so tests use it only after showDialog.
    QWidget* onBuild() override
    {
        content = new QWidget;
        content->setObjectName(QStringLiteral("content"));
        return content;
    }
    void onClose() override
    {
        // Both counters go up before the base class starts closing, so they do not depend on what
        // closing does to the window.
        ++closeCalls;
        if (closeCounter) ++*closeCounter;
        if (closes_) DialogWindow::onClose();
    }

private:
    bool closes_;
};

// Deletes objects waiting after deleteLater. Without a running outer event loop, processEvents
// leaves such events in the queue, so they are sent explicitly; the null receiver means all
// objects.
void flushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The geometry numbers and click positions in the tests below are worked out from this
        // size.
        main_.resize(800, 600);
        main_.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main_));
    }
    QWidget main_;
};

TEST_F(DialogTest, FrameKeepsInsetAndFollowsTheMainWindow)
{
    auto* dialog = new CountingDialog(&main_, true, QStringLiteral("Создание папки"), Colors::kFolderTitleBar);
    dialog->showDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(dialog->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(dialog->size(), QSize(800, 600));
    // An inset of 32 on each side leaves 800 - 64 = 736 by 600 - 64 = 536.
    EXPECT_EQ(dialog->frame()->geometry(), QRect(32, 32, 736, 536));
    EXPECT_EQ(dialog->titlebar()->height(), 28);
    EXPECT_EQ(dialog->titlebar()->title(), QStringLiteral("Создание папки"));
    EXPECT_EQ(dialog->titlebar()->closeButton()->property("glyph").toInt(), Glyph::kClose);
    EXPECT_EQ(dialog->titlebar()->closeButton()->size(), QSize(16, 16));
    main_.resize(1000, 700);
    // Lets pending events run before the dialog's new size is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog->size(), QSize(1000, 700));
    // The inset stays 32 after the resize: 1000 - 64 = 936 and 700 - 64 = 636.
    EXPECT_EQ(dialog->frame()->geometry(), QRect(32, 32, 936, 636));
    delete dialog;
}

TEST_F(DialogTest, EscapeInABoxOverADialogClosesOnlyTheBox)
{
    QPointer<CountingDialog> dialog = new CountingDialog(&main_, true);
    int closeCalls = 0;
    dialog->closeCounter = &closeCalls;
    dialog->showDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    int answers = 0;
    // Starts as true, so the missing value expected later can only have come from the callback.
    std::optional<bool> answer = true;
    // The parent is the dialog's content, not the main window, which puts the box above the
    // dialog.
    QPointer<ConfirmationBox> box = showConfirmationDialog(QStringLiteral("Удалить папку?"), dialog->content,
                                                           [&](std::optional<bool> a) {
                                                               ++answers;
                                                               answer = a;
                                                           },
                                                           {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    // Being exposed does not mean having the focus, and the second Escape below goes to whichever
    // window has it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == box->windowHandle(); }));

    // The dialog beneath is blocked: a key sent to its window goes nowhere.
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(dialog->closeCalls, 0);
    EXPECT_TRUE(box && box->isVisible());

    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
    flushDeletes();
    EXPECT_TRUE(box.isNull());
    // Escape still calls the callback, once and with no value, so the caller learns that the box
    // was dismissed.
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(answer.has_value());
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->closeCalls, 0);

    // The focus has to return to the dialog first, or the next Escape would not reach it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == dialog->windowHandle(); }));
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
    EXPECT_EQ(closeCalls, 1);
    flushDeletes();
    EXPECT_TRUE(dialog.isNull());
}

TEST_F(DialogTest, ClickOnTheDimmedAreaClosesNothing)
{
    QPointer<CountingDialog> dialog = new CountingDialog(&main_, true);
    dialog->showDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    // The frame covers 32 to 767 across and 32 to 567 down, so this point and the next lie in the
    // margin around it, near opposite corners.
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, QPoint(10, 10));
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, QPoint(790, 590));
    flushDeletes();
    ASSERT_FALSE(dialog.isNull());
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->closeCalls, 0);

    int answers = 0;
    QPointer<ConfirmationBox> box =
        showConfirmationDialog(QStringLiteral("Текст"), &main_, [&](std::optional<bool>) { ++answers; }, {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
    QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, QPoint(5, 5));
    flushDeletes();
    EXPECT_FALSE(box.isNull());
    EXPECT_EQ(answers, 0);
    // Neither window was closed by the clicks, so both are deleted here by hand.
    delete box;
    delete dialog;
}

TEST_F(DialogTest, EscapeStillClosesAfterAClickOnAnEmptyPart)
{
    // This dialog refuses to close, so it can be asked twice, once by key and once by button.
    QPointer<CountingDialog> dialog = new CountingDialog(&main_, false);
    dialog->showDialog();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* input = new QLineEdit(dialog->content);
    input->show();
    input->setFocus();
    // A point in the content well away from the line edit at its top left, converted to dialog
    // coordinates because the click is sent to the window.
    const QPoint empty = dialog->content->mapTo(dialog, QPoint(300, 300));
    QTest::mouseClick(dialog->windowHandle(), Qt::LeftButton, {}, empty);
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Escape);
    EXPECT_EQ(dialog->closeCalls, 1);
    // A subclass that keeps the window open decides for itself.
    EXPECT_TRUE(dialog->isVisible());
    // The title bar button goes through the same onClose as Escape, so the count rises to 2.
    dialog->titlebar()->closeButton()->click();
    EXPECT_EQ(dialog->closeCalls, 2);
    delete dialog;
}

TEST_F(DialogTest, BoxAnswersOnceWithTheButtonsValue)
{
    struct Case {
        const char* name;
        // Without a value the box has no second button, and the test expects negativeButton to
        // return null.
        std::optional<QString> negative;
        const char* press; // object name of the button pressed, or "" for Escape
        std::optional<bool> want;
    };
    const Case cases[] = {
        {"positive", QStringLiteral("Нет"), "confirmationPositive", true},
        {"negative", QStringLiteral("Нет"), "confirmationNegative", false},
        {"single button answers true", std::nullopt, "confirmationPositive", true},
        {"escape answers nothing", QStringLiteral("Отмена"), "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int answers = 0;
        // Starts different from the expected answer, so a callback that never runs is noticed:
        // false where true is wanted, and true where false or no value is wanted.
        std::optional<bool> got = !c.want.value_or(false);
        ConfirmationOptions o;
        o.negativeButton = c.negative;
        QPointer<ConfirmationBox> box = showConfirmationDialog(
            QStringLiteral("Вопрос"), &main_,
            [&](std::optional<bool> a) {
                ++answers;
                got = a;
            },
            o);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(box));
        EXPECT_EQ(box->negativeButton() != nullptr, c.negative.has_value());
        if (*c.press) {
            auto* button = box->findChild<QPushButton*>(QString::fromLatin1(c.press));
            ASSERT_NE(button, nullptr);
            QTest::mouseClick(button, Qt::LeftButton);
            QTest::mouseClick(button, Qt::LeftButton); // the box is closing: no second answer
        } else {
            QTest::keyClick(box->windowHandle(), Qt::Key_Escape);
        }
        // The QPointer turns null only when the pending deletion has run.
        flushDeletes();
        EXPECT_TRUE(box.isNull());
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(got, c.want);
    }
}

TEST_F(DialogTest, BoxSizesAndLongMessageGrowsInHeightOnly)
{
    ConfirmationOptions o;
    o.positiveButton = QStringLiteral("Повторить перенос данных");
    o.positiveButtonWidth = 200;
    o.negativeButton = QStringLiteral("Закрыть");
    o.windowWidth = 600;
    // These boxes are never shown; the checks need only their fixed sizes and size hints.
    auto* shortBox = new ConfirmationBox(QStringLiteral("Ошибка"), &main_, o, {});
    auto* longBox =
        new ConfirmationBox(QString(QStringLiteral("очень длинное сообщение ")).repeated(40), &main_, o, {});
    for (ConfirmationBox* b : {shortBox, longBox}) {
        EXPECT_EQ(b->positiveButton()->size(), QSize(200, 20));
        // positiveButtonWidth changes one button only; the other keeps the default width of 84.
        EXPECT_EQ(b->negativeButton()->size(), QSize(84, 20));
        EXPECT_EQ(b->messageLabel()->width(), 620); // 600 of text and 10 of room each side
        EXPECT_EQ(b->messageLabel()->textFormat(), Qt::PlainText);
    }
    EXPECT_EQ(shortBox->panel()->sizeHint().width(), longBox->panel()->sizeHint().width());
    // The repeated text wraps over many lines at the same width, so the extra room shows up as
    // more than 40 pixels of height.
    EXPECT_GT(longBox->panel()->sizeHint().height(), shortBox->panel()->sizeHint().height() + 40);
    // With empty options the defaults apply: two buttons, 84 wide for the positive one, and a
    // label of 460, which by the rule above is 440 of text and 10 on each side.
    ConfirmationBox defaults(QStringLiteral("?"), &main_, {}, {});
    EXPECT_EQ(defaults.positiveButton()->text(), QStringLiteral("Да"));
    EXPECT_EQ(defaults.negativeButton()->text(), QStringLiteral("Нет"));
    EXPECT_EQ(defaults.positiveButton()->width(), 84);
    EXPECT_EQ(defaults.messageLabel()->width(), 460);
    delete shortBox;
    delete longBox;
}

} // namespace
} // namespace cvgui
