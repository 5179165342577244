/*
 * Builds a table from a resizable header and a scrolled column of rows. buildRows makes each row
 * through rowBuilder or directly from buildLine, which lays the cells out and records the line in
 * lines_. When the header reports new shares, applyShares writes them as stretch factors into the
 * recorded lines, which keeps the columns aligned. A separate event filter adds editing shortcuts
 * for Cyrillic letters to text inputs.
 */
#include "widgets/dynamic_table_view.h"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextEdit>

#include <cmath>

#include "tools/log.h"

namespace cvgui {

const QString DynamicTableView::kRowCountError =
    QStringLiteral("Row items count must be equal to the header items count");

DynamicTableView::DynamicTableView(Options options, QWidget* parent) : QWidget(parent), options_(std::move(options))
{
    setObjectName(QStringLiteral("dynamicTableView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    header_ =
        new SplitView(SplitView::Dividers::Vertical, options_.headerCells, options_.initialShares, options_.limits);
    header_->setObjectName(QStringLiteral("tableHeader"));
    int headerHeight = 0;
    for (QWidget* cell : options_.headerCells) headerHeight = qMax(headerHeight, cell->sizeHint().height());
    // The header is as tall as its tallest cell's hint, but at least 20 pixels, which also covers
    // an empty cell list.
    header_->setFixedHeight(qMax(headerHeight, 20));
    column->addWidget(options_.headerBuilder ? options_.headerBuilder(header_) : header_);

    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("tableRows"));
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_ = new QWidget;
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    bodyLayout_->setSpacing(0);
    scroll_->setWidget(body_);
    column->addWidget(scroll_, 1);

    connect(header_, &SplitView::sharesChanged, this, &DynamicTableView::applyShares);
    buildRows();
}

QWidget* DynamicTableView::row(int index) const
{
    return rows_.value(index);
}

void DynamicTableView::setRowCount(int count)
{
    options_.rowCount = count;
    buildRows();
}

void DynamicTableView::buildRows()
{
    // Old rows are destroyed immediately, so a rebuild must not be started from a signal of a
    // widget inside a row. The loop below then clears what is left in the layout, such as the
    // trailing stretch.
    qDeleteAll(rows_);
    rows_.clear();
    lines_.clear();
    while (QLayoutItem* item = bodyLayout_->takeAt(0)) delete item;
    for (int i = 0; i < options_.rowCount; ++i) {
        // A rowBuilder may wrap the line in a widget of its own, so the row and the line can be
        // different widgets; that is why rows_ and lines_ are separate lists.
        const RowLine line = [this, i](const QVariant& extra) { return buildLine(i, extra); };
        QWidget* row = options_.rowBuilder ? options_.rowBuilder(i, line) : line(QVariant());
        if (!row) row = new QWidget;
        if (options_.rowHeight) row->setFixedHeight(*options_.rowHeight);
        rows_.append(row);
        bodyLayout_->addWidget(row);
    }
    bodyLayout_->addStretch(1);
}

QWidget* DynamicTableView::buildLine(int row, const QVariant& extra)
{
    const QList<QWidget*> cells = options_.rowCells ? options_.rowCells(row, extra) : QList<QWidget*>{};
    // A mismatch costs only this row: the error is logged and an empty widget takes its place. The
    // cells are deleted by hand because no layout or parent has been given them here. Without
    // rowCells the list is empty, which is also a mismatch if the header has cells.
    if (cells.size() != options_.headerCells.size()) {
        Log::getByClassName(QStringLiteral("DynamicTableView")).error(kRowCountError);
        qDeleteAll(cells);
        auto* failed = new QWidget;
        failed->setObjectName(QStringLiteral("failedRow"));
        return failed;
    }
    auto* line = new QWidget;
    line->setObjectName(QStringLiteral("rowLine"));
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (QWidget* cell : cells) {
        // Cells take their column's share, not their own preferred width.
        cell->setSizePolicy(QSizePolicy::Ignored, cell->sizePolicy().verticalPolicy());
        cell->setMinimumWidth(0);
        layout->addWidget(cell);
    }
    lines_.append(line);
    // The new line needs the current shares at once; otherwise it would have no stretch factors
    // until the next sharesChanged.
    applyShares();
    return line;
}

void DynamicTableView::applyShares()
{
    const QList<double>& shares = header_->shares();
    for (const QPointer<QWidget>& line : lines_) {
        // The pointer is null once a line has been destroyed, for example by a rowBuilder that
        // dropped it.
        if (!line) continue;
        auto* layout = static_cast<QHBoxLayout*>(line->layout());
        for (int i = 0; i < layout->count() && i < shares.size(); ++i) {
            // Stretch factors are integers, so shares are scaled up to keep their precision: 0.25
            // becomes 250000.
            layout->setStretch(i, int(std::floor(shares[i] * 1000000.0)));
        }
    }
}

void DefaultShortcuts::install(QWidget* input)
{
    // The filter is a direct child of the input, so finding one there means the shortcuts are
    // already installed, and a second install does nothing.
    if (!input || input->findChild<DefaultShortcuts*>(QString(), Qt::FindDirectChildrenOnly)) return;
    input->installEventFilter(new DefaultShortcuts(input));
}

namespace {

enum class Command { None, Copy, Paste, Cut, SelectAll, Undo, Redo };

Command commandOf(const QKeyEvent* e)
{
    // Drops other modifier flags, such as the keypad one, so that the exact comparisons below
    // still match.
    const Qt::KeyboardModifiers mods =
        e->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    // The key code of a Cyrillic letter is its upper-case code point; the text may be absent with Control held.
    char16_t letter = 0;
    // For Ctrl+Shift+Я the key is 0x042F, which lowers to 0x044F, the letter я, and gives Redo.
    // Latin letters match no case and are left to the input's own handling.
    if (e->key() >= 0x0400 && e->key() <= 0x04FF) {
        letter = char16_t(QChar(char16_t(e->key())).toLower().unicode());
    } else if (!e->text().isEmpty()) {
        letter = QChar(e->text().at(0)).toLower().unicode();
    }
    if (mods == Qt::ControlModifier) {
        switch (letter) {
            case u'с': return Command::Copy;
            case u'м': return Command::Paste;
            case u'ч': return Command::Cut;
            case u'ф': return Command::SelectAll;
            case u'я': return Command::Undo;
            default: break;
        }
    } else if (mods == (Qt::ControlModifier | Qt::ShiftModifier) && letter == u'я') {
        return Command::Redo;
    }
    return Command::None;
}

template <typename Edit>
void run(Edit* edit, Command c)
{
    // On a read-only input the changing commands do nothing, yet the filter still consumes their
    // key press.
    if (edit->isReadOnly() && c != Command::Copy && c != Command::SelectAll) return;
    switch (c) {
        case Command::Copy: edit->copy(); break;
        case Command::Paste: edit->paste(); break;
        case Command::Cut: edit->cut(); break;
        case Command::SelectAll: edit->selectAll(); break;
        case Command::Undo: edit->undo(); break;
        case Command::Redo: edit->redo(); break;
        case Command::None: break;
    }
}

} // namespace

bool DefaultShortcuts::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const Command c = commandOf(key);
    if (c == Command::None) return false;
    // Qt sends ShortcutOverride ahead of the key press. It only claims the key here; the command
    // runs on the KeyPress that follows, so it is not carried out twice.
    if (event->type() == QEvent::ShortcutOverride) {
        // Keep the key for the input instead of a window shortcut.
        event->accept();
        return true;
    }
    if (auto* line = qobject_cast<QLineEdit*>(watched)) {
        run(line, c);
    } else if (auto* text = qobject_cast<QTextEdit*>(watched)) {
        run(text, c);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(watched)) {
        run(plain, c);
    } else {
        return false;
    }
    return true;
}

} // namespace cvgui
