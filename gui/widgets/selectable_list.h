// A titled, searchable, sortable one-column list of names, optionally with
// selectable rows and an action button; also shown as a dialog.
#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

#include "widgets/dialog_window.h"
#include "widgets/tap_detector.h"

class QListView;
class QPushButton;
class QLabel;

namespace cvgui {

class GlyphLabel;
class SearchField;

enum class ItemsOrder { Unspecified, Ascending, Descending };

// The shown rows and the selection, as positions in the given items.
class SelectableListState {
public:
    explicit SelectableListState(QStringList items) : items_(std::move(items)) {}

    const QStringList& items() const { return items_; }
    void setSearch(const QString& text) { search_ = text; }
    const QString& search() const { return search_; }
    ItemsOrder order() const { return order_; }
    // A tap on the column header.
    void toggleOrder() { order_ = order_ == ItemsOrder::Ascending ? ItemsOrder::Descending : ItemsOrder::Ascending; }
    QList<int> shown() const;
    const QList<int>& selected() const { return selected_; }
    bool isSelected(int position) const { return selected_.contains(position); }
    void toggle(int position);

private:
    QStringList items_;
    QString search_;
    ItemsOrder order_ = ItemsOrder::Unspecified;
    QList<int> selected_;
};

class SelectableList : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<void()> onTitlebarClose; // given: a title bar with a close cross
        QString title;
        QStringList items;
        QString columnHeader;
        QString buttonLabel;
        std::function<void()> buttonAction;
        std::function<void(const QList<int>&)> onSelectionChanged; // given: rows are selectable
    };

    explicit SelectableList(Options options, QWidget* parent = nullptr);

    const SelectableListState& state() const { return *state_; }
    QListView* view() const { return view_; }
    SearchField* searchField() const { return search_; }
    QWidget* header() const { return header_; }
    GlyphLabel* orderMark() const { return orderMark_; }
    QPushButton* actionButton() const { return button_; }
    // The shown row of an item position, or -1.
    int rowOf(int position) const;

    // Shows the list in a modal dialog over mainWindow; result gets the selected
    // positions when "OK" closed it, else an empty list.
    static DialogWindow* dialog(QWidget* mainWindow, const QString& title, const QStringList& items,
                                const QString& columnHeader, std::function<void(const QList<int>&)> result);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void tapRow(int position, bool isDouble);

    Options options_;
    std::shared_ptr<SelectableListState> state_; // shared with the rows model
    SearchField* search_;
    QWidget* header_;
    GlyphLabel* orderMark_;
    QListView* view_;
    QPushButton* button_ = nullptr;
    class RowsModel* model_;
    QHash<int, TapRule> tapRules_; // one per item, as one detector per row
};

} // namespace cvgui
