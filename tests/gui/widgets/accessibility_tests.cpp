/*
 * Builds a range of input widgets and checks that the buttons, line edits and item views in them
 * carry both an object name and an accessible name. The helper collects these from a root widget,
 * and the test only supplies roots, with their options filled in. Widgets made with new belong to
 * the main window and are deleted with it.
 */
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QLineEdit>
#include <gtest/gtest.h>

#include "widget_test_util.h"
#include "widgets/attachment_widget.h"
#include "widgets/autocomplete_chips_input.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/input_controls.h"
#include "widgets/popup_menu.h"
#include "widgets/selectable_list.h"

namespace cvgui {
namespace {

// Tests and assistive technology find every button and input by name.
void expectNamed(QWidget* root, const char* what)
{
    QList<QWidget*> actionable;
    for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) actionable << b;
    for (QLineEdit* e : root->findChildren<QLineEdit*>()) actionable << e;
    for (QAbstractItemView* v : root->findChildren<QAbstractItemView*>()) actionable << v;
    // findChildren searches at every depth but leaves out the root, so a root that is itself a
    // button has to be added here.
    if (qobject_cast<QAbstractButton*>(root)) actionable << root;
    // With nothing found, the loop below would check nothing and the test would pass for no
    // reason.
    EXPECT_FALSE(actionable.isEmpty()) << what;
    for (QWidget* w : actionable) {
        // The class name goes into the message because a widget that fails here has no object name
        // to print.
        EXPECT_FALSE(w->objectName().isEmpty()) << what << ": " << w->metaObject()->className();
        EXPECT_FALSE(w->accessibleName().isEmpty()) << what << ": " << qPrintable(w->objectName());
    }
}

TEST(AccessibilityTest, EveryActionableWidgetHasANameAndAnAccessibleName)
{
    QWidget main;
    main.resize(600, 400);
    expectNamed(new SearchField(
                    QStringLiteral("x"), [](const QString&) {}, {}, &main),
                "search field");
    expectNamed(new SelectDirectoryField([](const QString&) {}, nullptr, &main), "directory field");
    AttachmentWidget::Options a;
    a.onDelete = [] {};
    a.onDownload = [] {};
    expectNamed(new AttachmentWidget(QStringLiteral("a.txt"), 1, a, &main), "attachment");
    SelectableList::Options l;
    l.items = {QStringLiteral("Иванов")};
    l.columnHeader = QStringLiteral("Имя");
    l.buttonLabel = QStringLiteral("OK");
    l.buttonAction = [] {};
    l.onTitlebarClose = [] {};
    l.onSelectionChanged = [](const QList<int>&) {};
    expectNamed(new SelectableList(l, &main), "selectable list");
    AutocompleteChipsInput::Options c;
    c.chips = {QStringLiteral("Иванов")};
    c.hintText = QStringLiteral("Кому");
    expectNamed(new AutocompleteChipsInput(c, &main), "chips input");
    expectNamed(new PopupMenu({}, 59404, &main), "menu button");
    expectNamed(new TextUnderlinedOnHover(
                    QStringLiteral("Кому"), [] {}, &main),
                "underlined text");
    // The box is on the stack but has a parent. Being declared after main, it is destroyed first
    // and leaves main's children, so main does not delete it as well.
    ConfirmationBox box(QStringLiteral("Удалить?"), &main, {}, {});
    expectNamed(&box, "confirmation box");
}

} // namespace
} // namespace cvgui
