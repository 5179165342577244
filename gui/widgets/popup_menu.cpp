/*
 * Builds a QMenu from a list of shared entries and writes every accepted tap back into them, so
 * the next menu made from the same list shows the current marks. PopupMenu::show() gives each menu
 * a MenuDriver, whose event filter sees clicks and keys before QMenu does. The driver hands the
 * entry's index to PopupMenu::tap(), redraws the marks and closes the menu if tap() says so. The
 * button opens a menu through show() on a click and watches it through a QPointer, since the menu
 * deletes itself.
 */
#include "widgets/popup_menu.h"

#include <QAction>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

#include "theme/glyphs.h"
#include "theme/theme.h"

namespace cvgui {
namespace {

// A check box has a mark in both states; any other entry has a tick when Selected and a blank icon
// otherwise.
QIcon stateMark(const PopupMenuEntryData& e)
{
    if (e.type == PopupMenuEntryType::CheckBox) {
        return Glyphs::icon(e.state == PopupMenuEntryState::Selected ? Glyph::kCheckBoxOn : Glyph::kCheckBoxOff);
    }
    if (e.state == PopupMenuEntryState::Selected) return Glyphs::icon(Glyph::kTick);
    // An empty 16 x 16 space keeps the titles aligned.
    QPixmap empty(16, 16);
    // A new QPixmap starts with undefined pixels, so it has to be cleared first.
    empty.fill(Qt::transparent);
    return QIcon(empty);
}

// Runs taps itself so that a check box keeps the menu open.
class MenuDriver : public QObject {
public:
    // The menu is the QObject parent, so the driver dies with it. The list is the driver's own,
    // but its pointers share the entries with the caller, who therefore sees the new states.
    MenuDriver(QMenu* menu, PopupMenuEntries entries) : QObject(menu), menu_(menu), entries_(std::move(entries)) {}

    void addActions()
    {
        for (int i = 0; i < entries_.size(); ++i) {
            const PopupMenuEntryData& e = *entries_[i];
            if (e.type == PopupMenuEntryType::Divider) {
                // Separators go into actions_ too, which keeps actions_[i] matched to entries_[i]
                // for refresh().
                actions_.append(menu_->addSeparator());
                continue;
            }
            QAction* a = menu_->addAction(stateMark(e), e.title);
            a->setEnabled(e.enabled);
            a->setObjectName(QStringLiteral("menuEntry%1").arg(i));
            // eventFilter() reads this index back to find the entry behind an action.
            a->setData(i);
            a->setProperty("glyph", glyphOf(e));
            actions_.append(a);
        }
        menu_->installEventFilter(this);
    }

    // Returning true keeps the event from QMenu, which would otherwise trigger the action and
    // close itself even for a check box. Returning false leaves QMenu its normal work, such as
    // hovering, arrow keys and Escape.
    bool eventFilter(QObject*, QEvent* event) override
    {
        QAction* action = nullptr;
        if (event->type() == QEvent::MouseButtonRelease) {
            auto* m = static_cast<QMouseEvent*>(event);
            if (m->button() != Qt::LeftButton) return false;
            action = menu_->actionAt(m->position().toPoint());
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key != Qt::Key_Return && key != Qt::Key_Enter && key != Qt::Key_Space) return false;
            action = menu_->activeAction();
        } else {
            return false;
        }
        if (!action || action->isSeparator()) return false;
        if (!action->isEnabled()) return true; // a disabled entry does nothing
        const int index = action->data().toInt();
        const bool close = PopupMenu::tap(entries_, index);
        refresh();
        if (close) menu_->close();
        return true;
    }

private:
    // The number matching the icon of stateMark(), or 0 for no mark. The two choices must change
    // together.
    static int glyphOf(const PopupMenuEntryData& e)
    {
        if (e.type == PopupMenuEntryType::CheckBox) {
            return e.state == PopupMenuEntryState::Selected ? Glyph::kCheckBoxOn : Glyph::kCheckBoxOff;
        }
        return e.state == PopupMenuEntryState::Selected ? Glyph::kTick : 0;
    }

    // Goes through all entries, because a tap on one radio button can also unselect others.
    void refresh()
    {
        for (int i = 0; i < entries_.size() && i < actions_.size(); ++i) {
            if (entries_[i]->type == PopupMenuEntryType::Divider) continue;
            actions_[i]->setIcon(stateMark(*entries_[i]));
            actions_[i]->setProperty("glyph", glyphOf(*entries_[i]));
        }
    }

    QMenu* menu_;
    PopupMenuEntries entries_;
    QList<QAction*> actions_;
};

} // namespace

PopupMenuEntry makeMenuEntry(PopupMenuEntryType type, const QString& title,
                             std::function<void(PopupMenuEntryState)> onTap, PopupMenuEntryState state, int group,
                             bool enabled)
{
    auto e = std::make_shared<PopupMenuEntryData>();
    e->type = type;
    e->title = title;
    e->onTap = std::move(onTap);
    e->state = state;
    e->group = group;
    e->enabled = enabled;
    return e;
}

// Changes the state first, so onTap receives the new one: an Unselected check box passes Selected.
// A false result means the menu stays open, which covers check boxes as well as disabled entries,
// dividers and an index out of range.
bool PopupMenu::tap(PopupMenuEntries& entries, int index)
{
    if (index < 0 || index >= entries.size()) return false;
    // A copy of the shared pointer keeps the entry alive even if its callback changes the list.
    PopupMenuEntry entry = entries[index];
    if (!entry->enabled || entry->type == PopupMenuEntryType::Divider) return false;
    if (entry->type == PopupMenuEntryType::CheckBox) {
        entry->state = entry->state == PopupMenuEntryState::Selected ? PopupMenuEntryState::Unselected
                                                                     : PopupMenuEntryState::Selected;
    } else if (entry->type == PopupMenuEntryType::RadioButton) {
        // Tapping a radio button that is already Selected leaves it so and still runs onTap.
        entry->state = PopupMenuEntryState::Selected;
    }
    const bool close = entry->type != PopupMenuEntryType::CheckBox;
    if (entry->onTap) entry->onTap(entry->state);
    if (entry->type == PopupMenuEntryType::RadioButton) {
        // Only radio buttons with the same group number are cleared: a tap in group 1 leaves the
        // choice in group 2 alone.
        for (const PopupMenuEntry& other : entries) {
            if (other != entry && other->type == PopupMenuEntryType::RadioButton && other->group == entry->group) {
                other->state = PopupMenuEntryState::Unselected;
            }
        }
    }
    return close;
}

// Returns at once, since popup() does not wait for a choice. The menu is deleted after it hides,
// so a caller that keeps the pointer should hold it in a QPointer.
QMenu* PopupMenu::show(const PopupMenuEntries& entries, QWidget* context, const QPoint& globalPos,
                       std::function<void()> onClosed)
{
    auto* menu = new QMenu(context);
    menu->setObjectName(QStringLiteral("popupMenu"));
    menu->setAccessibleName(QStringLiteral("Меню"));
    menu->setStyleSheet(
        QStringLiteral("QMenu { background: white; border: 1px solid %1; border-radius: 4px; padding: 2px 0px; }"
                       "QMenu::item { height: 24px; padding: 0px 12px 0px 4px; }"
                       "QMenu::item:selected { background: rgba(35,97,146,30); }"
                       "QMenu::item:disabled { color: %2; }"
                       "QMenu::icon { padding-left: 4px; }"
                       "QMenu::separator { height: 1px; background: %2; margin: 0px; }")
            .arg(Theme::cssColor(Colors::kAccent), Theme::cssColor(Colors::kGrey)));
    auto* driver = new MenuDriver(menu, entries);
    driver->addActions();
    // aboutToHide comes however the menu is dismissed, by a tap, Escape or a click elsewhere, so
    // onClosed runs without a choice too.
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu, onClosed = std::move(onClosed)] {
        // Deleted on the next turn of the loop, after the menu has finished its own work.
        QTimer::singleShot(0, menu, &QObject::deleteLater);
        if (onClosed) onClosed();
    });
    menu->popup(globalPos);
    return menu;
}

PopupMenu::PopupMenu(PopupMenuEntries entries, int glyph, QWidget* parent)
    : QToolButton(parent), entries_(std::move(entries))
{
    setObjectName(QStringLiteral("popupMenuButton"));
    setAccessibleName(QStringLiteral("Меню"));
    setIcon(Glyphs::icon(glyph));
    Glyphs::mark(this, glyph);
    setIconSize(QSize(Theme::kIconSize, Theme::kIconSize));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QToolButton { border: none; padding: 2px; background: transparent; }"));
    // The point (0, height()) is the button's bottom left corner, so the menu opens right below
    // it. entries_ stays with the button, which carries the states from one opening to the next.
    connect(this, &QToolButton::clicked, this,
            [this] { menu_ = PopupMenu::show(entries_, this, mapToGlobal(QPoint(0, height()))); });
}

} // namespace cvgui
