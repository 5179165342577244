/*
 * Shows names in a list that can be searched, sorted and, when a selection callback is given,
 * selected; a dialog variant reports the chosen names. An item is known by its position in the
 * given list, while its row changes with search and order, so a selection outlives both. The
 * widget and its RowsModel share one SelectableListState. Search text and header taps change that
 * state and then call refresh(), which makes the model work out its rows again. Row taps pass from
 * the viewport's event filter to tapRow(), which only toggles the selection and repaints.
 */
#include "widgets/selectable_list.h"

#include <QBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>

#include <algorithm>

#include "theme/glyphs.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

namespace cvgui {

// Returns item positions, filtered first and then sorted. The search ignores case but the order
// does not: for "b", "A", "a" the search "a" leaves 1, 2, while an empty search sorted ascending
// gives 1, 2, 0.
QList<int> SelectableListState::shown() const
{
    QList<int> out;
    const QString needle = search_.toLower();
    for (int i = 0; i < items_.size(); ++i) {
        if (needle.isEmpty() || items_[i].toLower().contains(needle)) out.append(i);
    }
    if (order_ != ItemsOrder::Unspecified) {
        const bool asc = order_ == ItemsOrder::Ascending;
        // Equal names keep their item order in both directions, because the sort is stable and
        // both comparisons are strict.
        std::stable_sort(out.begin(), out.end(), [this, asc](int a, int b) {
            const int c = QString::compare(items_[a], items_[b], Qt::CaseSensitive);
            return asc ? c < 0 : c > 0;
        });
    }
    return out;
}

// The selection is kept in the order of the taps, not of the items: toggling 3, 1 and 3 again
// leaves just 1.
void SelectableListState::toggle(int position)
{
    if (selected_.contains(position)) {
        selected_.removeAll(position);
    } else {
        selected_.append(position);
    }
}

// Serves rows from a cached list of positions, so a new search or order has no effect on the view
// until reload() runs.
class RowsModel : public QAbstractListModel {
public:
    RowsModel(std::shared_ptr<const SelectableListState> state, QObject* parent)
        : QAbstractListModel(parent), state_(std::move(state))
    {
    }

    void reload()
    {
        // shown_ may change only between these two calls, which tell the view to drop its old
        // indexes.
        beginResetModel();
        shown_ = state_->shown();
        endResetModel();
    }
    // Gives -1 for a row out of range, including the row -1 of an invalid index, so callers need
    // no check of their own.
    int positionAt(int row) const { return shown_.value(row, -1); }
    int rowOf(int position) const { return int(shown_.indexOf(position)); }

    // A flat list has no children, so a valid parent has no rows.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(shown_.size()); }
    QVariant data(const QModelIndex& index, int role) const override
    {
        const int position = positionAt(index.row());
        if (position < 0) return {};
        switch (role) {
            case Qt::DisplayRole:
            case Qt::AccessibleTextRole: return state_->items().at(position);
            case Qt::BackgroundRole:
                // Selection wins over striping. Stripes follow the row and not the item, so they
                // stay regular after a search or sort.
                if (state_->isSelected(position)) return QColor::fromRgba(Colors::kSelectedRow);
                if (index.row() % 2 == 0) return QColor::fromRgba(Colors::kStripedRow);
                return {};
            default: return {};
        }
    }
    void refreshRows()
    {
        // A selection tap moves no rows, so new backgrounds are enough. With no rows the last
        // index would be -1, hence the check.
        if (!shown_.isEmpty()) emit dataChanged(index(0), index(int(shown_.size()) - 1), {Qt::BackgroundRole});
    }

private:
    std::shared_ptr<const SelectableListState> state_;
    QList<int> shown_;
};

// options_ has to be declared before state_, since the state is built from options_.items after
// the argument has been moved.
SelectableList::SelectableList(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), state_(std::make_shared<SelectableListState>(options_.items))
{
    setObjectName(QStringLiteral("selectableList"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (options_.onTitlebarClose) column->addWidget(new WindowTitlebar(options_.onTitlebarClose));

    auto* body = new QVBoxLayout;
    body->setContentsMargins(8, 8, 8, 8);
    body->setSpacing(8);
    auto* top = new QHBoxLayout;
    auto* title = new QLabel(options_.title);
    title->setObjectName(QStringLiteral("selectableListTitle"));
    title->setTextFormat(Qt::PlainText);
    title->setFont(Theme::font(TextStyle::LargeTitle));
    top->addWidget(title, 1);
    search_ = new SearchField(QString(), [this](const QString& text) {
        state_->setSearch(text);
        refresh();
    });
    top->addWidget(search_, 1);
    body->addLayout(top);

    header_ = new QWidget;
    header_->setObjectName(QStringLiteral("selectableListHeader"));
    header_->setAccessibleName(QStringLiteral("Сортировать: ") + options_.columnHeader);
    header_->setCursor(Qt::PointingHandCursor);
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(4, 2, 4, 2);
    headerRow->setSpacing(4);
    auto* headerText = new QLabel(options_.columnHeader);
    headerText->setTextFormat(Qt::PlainText);
    headerText->setFont(Theme::font(TextStyle::SmallTitle));
    headerRow->addWidget(headerText);
    orderMark_ = new GlyphLabel(Glyph::kArrowDown, 16);
    orderMark_->setObjectName(QStringLiteral("selectableListOrder"));
    // Keeps its room while invisible, so the header does not jump.
    QSizePolicy keep = orderMark_->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    orderMark_->setSizePolicy(keep);
    orderMark_->hide();
    headerRow->addWidget(orderMark_);
    headerRow->addStretch(1);
    // The first tap sorts ascending and later ones alternate; the original item order does not
    // come back.
    new TapDetector(header_, {[this] {
                                  state_->toggleOrder();
                                  refresh();
                              },
                              {},
                              {}});
    body->addWidget(header_);

    model_ = new RowsModel(state_, this);
    view_ = new QListView;
    view_->setObjectName(QStringLiteral("selectableListRows"));
    view_->setAccessibleName(options_.columnHeader);
    view_->setModel(model_);
    // The view's own selection stays off because the selected positions live in the state and are
    // drawn through the background role.
    view_->setSelectionMode(QAbstractItemView::NoSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setTextElideMode(Qt::ElideRight);
    view_->setUniformItemSizes(true);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setStyleSheet(QStringLiteral("QListView::item { padding: 3px 4px; }"));
    // Mouse events of a scroll area arrive at its viewport, so a filter on the view itself would
    // miss them.
    view_->viewport()->installEventFilter(this);
    body->addWidget(view_, 1);

    // Both label and action are needed. Otherwise button_ stays null, which also turns off the
    // double tap in tapRow().
    if (!options_.buttonLabel.isEmpty() && options_.buttonAction) {
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        button_ = new QPushButton(options_.buttonLabel);
        button_->setObjectName(QStringLiteral("selectableListAction"));
        button_->setAccessibleName(options_.buttonLabel);
        // An auto-default button in a dialog could be pressed by Enter while the user is typing a
        // search.
        button_->setAutoDefault(false);
        button_->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 2px 12px; }")
                .arg(Theme::cssColor(Colors::kAccent)));
        connect(button_, &QPushButton::clicked, this, [this] { options_.buttonAction(); });
        row->addWidget(button_);
        body->addLayout(row);
    }
    column->addLayout(body, 1);
    // Comes last because refresh() uses both orderMark_ and model_.
    refresh();
}

int SelectableList::rowOf(int position) const
{
    return model_->rowOf(position);
}

void SelectableList::refresh()
{
    orderMark_->setVisible(state_->order() != ItemsOrder::Unspecified);
    orderMark_->setGlyph(state_->order() == ItemsOrder::Ascending ? Glyph::kArrowUp : Glyph::kArrowDown);
    model_->reload();
}

bool SelectableList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != view_->viewport() || !options_.onSelectionChanged) return false;
    // Qt sends a double-click event in place of the second press, so both types must count as
    // taps.
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonDblClick) return false;
    auto* m = static_cast<QMouseEvent*>(event);
    if (m->button() != Qt::LeftButton) return false;
    const int position = model_->positionAt(view_->indexAt(m->position().toPoint()).row());
    // A click below the last row is consumed without changing anything.
    if (position < 0) return true;
    // The rule is created on an item's first tap and is keyed by position, so it stays with the
    // item when rows move.
    tapRow(position, tapRules_[position].onPrimaryTap(qint64(m->timestamp())));
    return true;
}

void SelectableList::tapRow(int position, bool isDouble)
{
    // Double tapping an unselected row selects it with the first tap and runs the action with the
    // second. On a selected row the first tap unselects it, so the second only selects it again.
    if (isDouble && state_->isSelected(position) && button_) {
        options_.buttonAction();
        return;
    }
    state_->toggle(position);
    model_->refreshRows();
    options_.onSelectionChanged(state_->selected());
}

namespace {

class SelectableListDialog : public DialogWindow {
public:
    SelectableListDialog(QWidget* mainWindow, const QString& title, const QStringList& items, const QString& header,
                         std::function<void(const QList<int>&)> result)
        : DialogWindow(mainWindow, title), title_(title), items_(items), header_(header), result_(std::move(result))
    {
        setObjectName(QStringLiteral("selectableListDialog"));
    }

protected:
    // The list brings its own title bar in place of the window's.
    QWidget* onPreBuild(const ContentBuilder&) override
    {
        auto* frame = new QWidget;
        frame->setAutoFillBackground(true);
        QPalette p = frame->palette();
        p.setColor(QPalette::Window, Qt::white);
        frame->setPalette(p);
        auto* layout = new QVBoxLayout(frame);
        layout->setContentsMargins(0, 0, 0, 0);
        SelectableList::Options o;
        o.onTitlebarClose = [this] { onClose(); };
        o.title = title_;
        o.items = items_;
        o.columnHeader = header_;
        o.buttonLabel = QStringLiteral("OK");
        o.buttonAction = [this] { finish(true); };
        // Keeps the latest selection for finish(); it stays empty if no row is tapped.
        o.onSelectionChanged = [this](const QList<int>& selected) { selected_ = selected; };
        layout->addWidget(new SelectableList(o));
        return frame;
    }
    QWidget* onBuild() override { return new QWidget; }
    void onClose() override { finish(false); }

private:
    // Both OK and the close cross end here, and finished_ lets result_ run only once. It is set
    // before done() so that a nested call returns immediately.
    void finish(bool confirmed)
    {
        if (finished_) return;
        finished_ = true;
        done(confirmed ? QDialog::Accepted : QDialog::Rejected);
        // Deletion waits for the event loop, so result_ and selected_ are still valid on the next
        // line.
        deleteLater();
        // Cancelling and pressing OK with nothing selected both give an empty list.
        if (result_) result_(confirmed ? selected_ : QList<int>{});
    }

    QString title_;
    QStringList items_;
    QString header_;
    std::function<void(const QList<int>&)> result_;
    QList<int> selected_;
    bool finished_ = false;
};

} // namespace

// The dialog deletes itself once finished, so the returned pointer must not be used after the
// result has arrived.
DialogWindow* SelectableList::dialog(QWidget* mainWindow, const QString& title, const QStringList& items,
                                     const QString& columnHeader, std::function<void(const QList<int>&)> result)
{
    auto* d = new SelectableListDialog(mainWindow, title, items, columnHeader, std::move(result));
    d->showDialog();
    return d;
}

} // namespace cvgui
