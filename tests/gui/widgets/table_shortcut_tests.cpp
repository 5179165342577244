/*
 * Checks a table whose columns follow its header, and the editing shortcuts on a Cyrillic keyboard
 * layout. The table tests build their options in one helper, drag a header separator and compare
 * the cell widths of the rows, or give one row too few cells and read the log. The shortcut tests
 * send key events straight to input widgets and look at text, selection and clipboard. The
 * clipboard is shared by the whole application, so each shortcut test sets it before its first
 * key.
 */
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <gtest/gtest.h>

#include "widget_test_util.h"
#include "widgets/dynamic_table_view.h"

namespace cvgui {
namespace {

// Three columns, the third taking the 0.25 that the shares leave over. The default shortRow of -1
// matches no row, so each row gets its three cells.
DynamicTableView::Options tableOptions(int rows, int shortRow = -1)
{
    DynamicTableView::Options o;
    for (const char* h : {"Тема", "Отправитель", "Дата"}) o.headerCells << new QLabel(QString::fromUtf8(h));
    o.initialShares = {{0, 0.5}, {1, 0.25}};
    o.limits = {{0, {100, DBL_MAX}}, {1, {100, DBL_MAX}}};
    o.rowCount = rows;
    o.rowHeight = 24;
    // shortRow is captured by value because the callback is called after this function has
    // returned.
    o.rowCells = [shortRow](int row, const QVariant&) {
        QList<QWidget*> cells;
        const int n = row == shortRow ? 2 : 3;
        for (int i = 0; i < n; ++i) cells << new QLabel(QStringLiteral("%1.%2").arg(row).arg(i));
        return cells;
    };
    return o;
}

QList<int> cellWidths(QWidget* row)
{
    QList<int> out;
    // Direct children only, so labels nested deeper in a cell are not counted as columns.
    for (QLabel* l : row->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) out << l->width();
    return out;
}

TEST(DynamicTableViewTest, HeaderDragResizesTheCellsOfEveryRow)
{
    DynamicTableView table(tableOptions(3));
    table.resize(1000, 300);
    table.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    for (int r = 0; r < 3; ++r) EXPECT_EQ(cellWidths(table.row(r)), (QList<int>{500, 250, 250})) << r;
    ASSERT_TRUE(table.header()->dragSeparator(1, 50));
    // Lets posted events, such as layout requests, be handled before the widths are read.
    QCoreApplication::processEvents();
    for (int r = 0; r < 3; ++r) EXPECT_EQ(cellWidths(table.row(r)), (QList<int>{550, 200, 250})) << r;
    // Refused by the second column's minimum: nothing moves.
    EXPECT_FALSE(table.header()->dragSeparator(1, 150));
    QCoreApplication::processEvents();
    EXPECT_EQ(cellWidths(table.row(0)), (QList<int>{550, 200, 250}));
    EXPECT_EQ(table.row(0)->height(), 24);
}

TEST(DynamicTableViewTest, RowWithTheWrongCellCountLogsAndFails)
{
    // Capture starts before the constructor, because the rows are built and the error is logged
    // there.
    testing::internal::CaptureStdout();
    DynamicTableView table(tableOptions(3, 1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(test::countLines(out, "Row items count must be equal to the header items count"), 1) << out;
    EXPECT_EQ(test::countLines(out, "error"), 1) << out;
    EXPECT_EQ(table.row(1)->objectName(), QStringLiteral("failedRow"));
    EXPECT_EQ(table.row(0)->objectName(), QStringLiteral("rowLine"));
    EXPECT_EQ(table.row(2)->objectName(), QStringLiteral("rowLine"));
}

// Sends the override query before the press, the order Qt uses for a real key. sendEvent returns
// after delivery, so the caller can check the effect at once.
void sendKey(QWidget* w, int key, Qt::KeyboardModifiers mods, const QString& text)
{
    QKeyEvent override(QEvent::ShortcutOverride, key, mods, text);
    QApplication::sendEvent(w, &override);
    QKeyEvent press(QEvent::KeyPress, key, mods, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, text);
    QApplication::sendEvent(w, &release);
}

TEST(DefaultShortcutsTest, RussianLayoutEditingKeys)
{
    QLineEdit edit(QStringLiteral("Привет мир"));
    DefaultShortcuts::install(&edit);
    DefaultShortcuts::install(&edit); // a second wrap adds nothing
    QApplication::clipboard()->setText(QStringLiteral("старое"));
    const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
    // The steps share one input and build on each other: the paste needs the text that the cut put
    // on the clipboard, and undo and redo act on that paste. Reordering them changes the expected
    // values. The letters share their physical keys with A, C, X, V and Z.
    const struct {
        const char* name;
        int key;
        Qt::KeyboardModifiers mods;
        const char* text;
        const char* wantText;
        const char* wantClipboard;
        const char* wantSelected;
    } steps[] = {
        {"Ctrl+ф selects all", 0x0424, ctrl, "", "Привет мир", "старое", "Привет мир"},
        {"Ctrl+с copies", 0x0421, ctrl, "", "Привет мир", "Привет мир", "Привет мир"},
        {"Ctrl+ч cuts", 0x0427, ctrl, "", "", "Привет мир", ""},
        {"Ctrl+м pastes (key known by its text only)", 0, ctrl, "м", "Привет мир", "Привет мир", ""},
        {"Ctrl+я undoes", 0x042F, ctrl, "", "", "Привет мир", ""},
        {"Ctrl+Shift+Я redoes", 0x042F, ctrl | Qt::ShiftModifier, "", "Привет мир", "Привет мир", ""},
        {"Alt with the letter is no shortcut", 0x0421, Qt::AltModifier, "", "Привет мир", "Привет мир", ""},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        sendKey(&edit, s.key, s.mods, QString::fromUtf8(s.text));
        EXPECT_EQ(edit.text(), QString::fromUtf8(s.wantText));
        EXPECT_EQ(QApplication::clipboard()->text(), QString::fromUtf8(s.wantClipboard));
        EXPECT_EQ(edit.selectedText(), QString::fromUtf8(s.wantSelected));
    }
}

TEST(DefaultShortcutsTest, ReadOnlyInputOnlyCopiesAndPlainTextEditWorks)
{
    QLineEdit path(QStringLiteral("/home/user/почта"));
    path.setReadOnly(true);
    DefaultShortcuts::install(&path);
    QApplication::clipboard()->setText(QStringLiteral("буфер"));
    // Selecting first gives the cut something to take, so the unchanged clipboard shows that the
    // refusal comes from the read-only state. The same selection serves the copy below.
    sendKey(&path, 0x0424, Qt::ControlModifier, QString());
    sendKey(&path, 0x0427, Qt::ControlModifier, QString()); // cut refused
    sendKey(&path, 0x041C, Qt::ControlModifier, QString()); // paste refused
    EXPECT_EQ(path.text(), QStringLiteral("/home/user/почта"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("буфер"));
    sendKey(&path, 0x0421, Qt::ControlModifier, QString());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("/home/user/почта"));

    QPlainTextEdit body;
    body.setPlainText(QStringLiteral("текст письма"));
    DefaultShortcuts::install(&body);
    sendKey(&body, 0x0424, Qt::ControlModifier, QString());
    sendKey(&body, 0x0421, Qt::ControlModifier, QString());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("текст письма"));
}

} // namespace
} // namespace cvgui
