// The controls over a letters filter model: the filter menu and its chips,
// the order menu and the search field. Each follows the model it is given.
#pragma once

#include <QPointer>
#include <QToolButton>
#include <QWidget>

#include "home/letters_filter/letters_filter_model.h"
#include "widgets/popup_menu.h"

class QMenu;

namespace cvgui {

class FlowLayout;
class IconButton;
class SearchField;

// Entries of the filter menu for a folder type: unread and attachments, or
// attachments only for the outbox and drafts.
PopupMenuEntries filterMenuEntries(LettersFilterModel* model);
// Entries of the order menu: the seven fields, a divider, the two directions.
PopupMenuEntries orderMenuEntries(LettersFilterModel* model);

class LettersFilterMenu : public QWidget {
    Q_OBJECT
public:
    explicit LettersFilterMenu(LettersFilterModel* model, QWidget* parent = nullptr);
    IconButton* button() const { return button_; }
    QMenu* openMenu() const { return menu_; }

private:
    LettersFilterModel* model_;
    IconButton* button_;
    QPointer<QMenu> menu_;
};

class LettersFilterChips : public QWidget {
    Q_OBJECT
public:
    explicit LettersFilterChips(LettersFilterModel* model, QWidget* parent = nullptr);

private:
    void rebuild();

    LettersFilterModel* model_;
    FlowLayout* flow_;
    quint32 shown_ = 0;
};

class LettersOrderMenu : public QToolButton {
    Q_OBJECT
public:
    explicit LettersOrderMenu(LettersFilterModel* model, QWidget* parent = nullptr);
    QMenu* openMenu() const { return menu_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    LettersFilterModel* model_;
    QPointer<QMenu> menu_;
};

// Searches on Enter; an emptied field shows the whole list at once.
SearchField* makeLettersSearch(LettersFilterModel* model, QWidget* parent = nullptr);

} // namespace cvgui
