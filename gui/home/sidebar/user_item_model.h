// What the folder menu, drag and drop and the letter commands do with
// folders: open the folder dialogs, clear, remove, move dropped letters or a
// dropped folder, and decide whether a drop is allowed. Every operation that
// can fail for the user answers the message to show, or nothing.
#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <optional>

#include "home/model/home_page_model.h"
#include "home/sidebar/folder_dialogs.h"

class QWidget;

namespace cvgui {

class UserItemModel {
public:
    explicit UserItemModel(std::shared_ptr<ItemHandlers> handlers) : handlers_(std::move(handlers)) {}

    const std::shared_ptr<ItemHandlers>& handlers() const { return handlers_; }

    // The dialogs open over the main window of context.
    std::optional<QString> createItem(QWidget* context, std::optional<int> folderId, std::optional<int> folderType);
    std::optional<QString> renameItem(QWidget* context, std::optional<int> folderId);
    // One letter (its subject shown), selected letters, or every letter of the folder whose id is given.
    std::optional<QString> moveItemViaDialogWindow(QWidget* context, const QList<int>& ids,
                                                   std::optional<int> sourceType, MoveMode mode,
                                                   const QString& subjectName = {});
    std::optional<QString> moveSideBarItemViaDialogWindow(QWidget* context, std::optional<int> folderId,
                                                          std::optional<int> folderType);
    std::optional<QString> clearItem(std::optional<int> folderId);
    std::optional<QString> deleteItem(std::optional<int> folderId);
    // Letters dropped on a folder; destination 0 = none.
    std::optional<QString> moveItems(int destinationId, const QList<int>& letterIds);
    // A folder dropped on a folder; source 0 = none.
    std::optional<QString> moveSideBarItem(std::optional<int> destinationId, int sourceId);
    void updateItem(bool isDragFeedback, std::optional<bool> state = std::nullopt);

    bool isItemMakeMoveAction(std::optional<int> targetType, const QList<int>& letterIds, int sourceType);
    bool isItemMakeMoveActionForSidebarItem(std::optional<int> targetId, std::optional<int> targetType, int draggedId,
                                            int draggedType);

    // The candidate folders: top-level entries of an allowed type with their
    // whole subtrees; the sub-folder filterId and its subtree are left out.
    static QList<SidebarItemData> getItems(const ItemHandlers& handlers, const QList<int>& allowedTypes,
                                           std::optional<int> filterId = std::nullopt);

private:
    QList<SidebarItemData> itemsForMoveAction(bool isCheckLetterType, std::optional<int> sourceType,
                                              std::optional<int> filterId, bool isLetter,
                                              const QList<int>& sourceItemsId);

    std::shared_ptr<ItemHandlers> handlers_;
};

} // namespace cvgui
