// The GUI's one menu: commands, check boxes, radio groups and dividers whose
// state lives in the entries, so a menu built again shows it.
#pragma once

#include <QPointer>
#include <QToolButton>

#include <functional>
#include <memory>

#include <QMenu>

namespace cvgui {

enum class PopupMenuEntryType { CheckBox, RadioButton, Button, Divider };
enum class PopupMenuEntryState { Unselected, Selected };

struct PopupMenuEntryData {
    QString title;
    PopupMenuEntryState state = PopupMenuEntryState::Unselected;
    bool enabled = true;
    PopupMenuEntryType type = PopupMenuEntryType::Button;
    int group = 0;
    std::function<void(PopupMenuEntryState)> onTap;
};

using PopupMenuEntry = std::shared_ptr<PopupMenuEntryData>;
using PopupMenuEntries = QList<PopupMenuEntry>;

PopupMenuEntry makeMenuEntry(PopupMenuEntryType type, const QString& title,
                             std::function<void(PopupMenuEntryState)> onTap = {},
                             PopupMenuEntryState state = PopupMenuEntryState::Unselected, int group = 0,
                             bool enabled = true);

class PopupMenu : public QToolButton {
    Q_OBJECT
public:
    // A menu button; by default the menu glyph at 20 pixels in the accent colour.
    explicit PopupMenu(PopupMenuEntries entries, int glyph = 59404, QWidget* parent = nullptr);

    // Applies a tap on entry index; returns whether the menu closes.
    static bool tap(PopupMenuEntries& entries, int index);

    // Opens the menu with its top-left corner at a global position; onClosed runs
    // once it has closed. The menu deletes itself.
    static QMenu* show(const PopupMenuEntries& entries, QWidget* context, const QPoint& globalPos,
                       std::function<void()> onClosed = {});

    // The menu last opened by this button (null when none is open).
    QMenu* openMenu() const { return menu_; }

private:
    PopupMenuEntries entries_;
    QPointer<QMenu> menu_;
};

} // namespace cvgui
