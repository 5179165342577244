// The folder menu of a sidebar entry and what its entries do, and the
// decisions and moves behind drops on the entry.
#pragma once

#include <QPoint>

#include "home/sidebar/user_item_model.h"
#include "widgets/popup_menu.h"

class QWidget;

namespace cvgui {

class SidebarModel;

enum class SideBarMenuActions { CreateItem, RenameItem, MoveItem, MoveItems, ClearItem, DeleteItem };

// When each menu entry is enabled; asks the service each time.
class SideBarMenuModel {
public:
    SideBarMenuModel(std::optional<int> id, std::optional<int> type) : id_(id), type_(type) {}
    bool isShowMenu(std::optional<int> type = std::nullopt) const;
    bool isStateEnable(SideBarMenuActions action) const;

private:
    bool isItemPredefined() const;
    bool isSourceItemEmpty() const;

    std::optional<int> id_;
    std::optional<int> type_;
};

class SideBarItemHandler {
public:
    SideBarItemHandler(std::shared_ptr<ItemHandlers> handlers, std::optional<int> id, std::optional<int> type,
                       SidebarModel* sidebarModel = nullptr);

    // Letters hover the entry: may they be dropped? The answer also goes to
    // the letters page as drag feedback.
    bool isItemMakeMoveAction(const QList<int>& letterIds, int sourceType);
    bool isItemMakeMoveActionForSidebarItem(int draggedId, int draggedType);
    void switchToDenyItemState();
    void moveItems(QWidget* context, int destinationId, const QList<int>& letterIds);
    void moveSideBarItem(QWidget* context, int draggedId);

    // The menu's entries with their enabling; empty for an entry that is no folder.
    PopupMenuEntries menuEntries(QWidget* context);
    void showPopup(QWidget* context, const QPoint& globalPos);

    static QString clearQuestion(int type, const QString& folderName);
    static QString deleteQuestion(const QString& folderName);

private:
    void onCreateItem(QWidget* context);
    void onRenameItem(QWidget* context);
    void onMoveSideBarItem(QWidget* context);
    void onMoveItems(QWidget* context);
    void onClearItem(QWidget* context);
    void onDeleteItem(QWidget* context);

    std::shared_ptr<ItemHandlers> handlers_;
    std::optional<int> id_;
    std::optional<int> type_;
    SidebarModel* sidebarModel_;
    UserItemModel userItemModel_;
    SideBarMenuModel menuModel_;
};

// A message box with the one button "Закрыть"; answered runs when the button is pressed.
void showFolderMessage(QWidget* context, const QString& message, std::function<void()> answered = {});

} // namespace cvgui
