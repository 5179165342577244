#include "home/sidebar/user_item_model.h"

#include <QSet>

#include "api/corvane_api.h"
#include "home/sidebar/result_messages.h"
#include "tools/log.h"
#include "widgets/confirmation_dialog.h"

namespace cvgui {
namespace {

using namespace corvane_api;

Logger logger()
{
    return Log::getByClassName(QStringLiteral("UserItemModel"));
}

QList<quint32> unsignedIds(const QList<int>& ids)
{
    QList<quint32> out;
    for (int id : ids) out.append(static_cast<quint32>(id));
    return out;
}

QWidget* dialogParent(QWidget* context)
{
    return context ? mainWindowOf(context) : nullptr;
}

} // namespace

QList<SidebarItemData> UserItemModel::getItems(const ItemHandlers& handlers, const QList<int>& allowedTypes,
                                               std::optional<int> filterId)
{
    if (!handlers.onGetItems) return {};
    QList<SidebarItemData> kept;
    for (const SidebarItemData& item : handlers.onGetItems(filterId)) {
        if (item.type && allowedTypes.contains(*item.type)) kept.append(item);
    }
    return kept;
}

QList<SidebarItemData> UserItemModel::itemsForMoveAction(bool isCheckLetterType, std::optional<int> sourceType,
                                                         std::optional<int> filterId, bool isLetter,
                                                         const QList<int>& sourceItemsId)
{
    if (!sourceType || !handlers_) return {};
    const quint32 type = static_cast<quint32>(*sourceType);
    QList<int> allowed;
    if (!isLetter) {
        allowed = corvaneApi().getMailFoldersTypeForMoveFolder(type);
    } else if (isCheckLetterType) {
        allowed = corvaneApi().getMailFoldersTypeForMoveLetterWithCheckType(type, unsignedIds(sourceItemsId));
    } else {
        allowed = corvaneApi().getMailFoldersTypeForMoveLetters(type);
    }
    return getItems(*handlers_, allowed, filterId);
}

std::optional<QString> UserItemModel::createItem(QWidget* context, std::optional<int> folderId,
                                                 std::optional<int> folderType)
{
    const Logger log = logger();
    if (!handlers_) {
        log.debug(QStringLiteral("Item handlers not found"));
        return resultMessage(CREATE_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onGetItems) {
        log.debug(QStringLiteral("onGetItems handler not found"));
        return resultMessage(CREATE_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onCreate) {
        log.debug(QStringLiteral("onCreate handler not found"));
        return resultMessage(CREATE_ITEM_UNKNOWN_ERROR);
    }
    const QList<SidebarItemData> items = getItems(*handlers_, corvaneApi().getMailFoldersTypeForCreateFolder());
    if (items.isEmpty()) {
        log.debug(QStringLiteral("Tree items not found"));
        return resultMessage(TREE_NOT_FOUND_FOR_CREATE);
    }
    auto* dialog = new CreateItemDialog(dialogParent(context), items, handlers_->onCreate, folderId, folderType);
    dialog->showDialog();
    return std::nullopt;
}

std::optional<QString> UserItemModel::renameItem(QWidget* context, std::optional<int> folderId)
{
    const Logger log = logger();
    if (!handlers_) {
        log.debug(QStringLiteral("Item handlers not found"));
        return resultMessage(RENAME_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onRename) {
        log.debug(QStringLiteral("onRename handler not found"));
        return resultMessage(RENAME_ITEM_UNKNOWN_ERROR);
    }
    if (!folderId) return resultMessage(ITEM_FOR_RENAME_NOT_FOUND);
    auto* dialog = new RenameItemDialog(dialogParent(context), handlers_->onRename, *folderId);
    dialog->showDialog();
    return std::nullopt;
}

std::optional<QString> UserItemModel::moveItemViaDialogWindow(QWidget* context, const QList<int>& ids,
                                                              std::optional<int> sourceType, MoveMode mode,
                                                              const QString& subjectName)
{
    const Logger log = logger();
    if (!handlers_) {
        log.debug(QStringLiteral("Item handlers not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onGetItems) {
        log.debug(QStringLiteral("onGetItems handler not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (mode == MoveMode::OneLetter && !handlers_->onMove) {
        log.debug(QStringLiteral("onMove handler not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (mode == MoveMode::SelectedLetters && !handlers_->onMoveSelectedItems) {
        log.debug(QStringLiteral("onMoveSelectedItems handler not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (mode == MoveMode::WholeFolder && !handlers_->onMoveAllItems) {
        log.debug(QStringLiteral("onMoveAllItems handler not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (ids.isEmpty()) {
        log.debug(QStringLiteral("Source item for moving not found"));
        return resultMessage(SOURCE_IS_NOT_DEFINED);
    }
    // Letters of a folder as a whole go by the folder's type; chosen letters by their own kind too.
    const bool isCheckLetterType = mode != MoveMode::WholeFolder;
    const QList<SidebarItemData> items = itemsForMoveAction(isCheckLetterType, sourceType, std::nullopt, true, ids);
    if (items.isEmpty()) {
        log.debug(QStringLiteral("Tree items not found"));
        return resultMessage(TREE_NOT_FOUND_FOR_MOVE);
    }
    auto* dialog = new MoveItemDialog(dialogParent(context), handlers_, mode, items, ids, subjectName);
    dialog->showDialog();
    return std::nullopt;
}

std::optional<QString> UserItemModel::moveSideBarItemViaDialogWindow(QWidget* context, std::optional<int> folderId,
                                                                     std::optional<int> folderType)
{
    const Logger log = logger();
    if (!handlers_) {
        log.debug(QStringLiteral("Item handlers not found"));
        return resultMessage(MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onGetItems) {
        log.debug(QStringLiteral("onGetItems handler not found"));
        return resultMessage(MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onMoveSideBarItem) {
        log.debug(QStringLiteral("onMoveSideBarItem handler not found"));
        return resultMessage(MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR);
    }
    if (!folderId) {
        log.debug(QStringLiteral("Source sidebar item for moving not found"));
        return resultMessage(SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED);
    }
    const QList<SidebarItemData> items = itemsForMoveAction(false, folderType, folderId, false, {});
    if (items.isEmpty()) {
        log.debug(QStringLiteral("Tree items not found"));
        return resultMessage(TREE_NOT_FOUND_FOR_MOVE_SIDEBAR_ITEM);
    }
    auto* dialog = new MoveSideBarItemDialog(dialogParent(context), handlers_, items, folderId, handlers_->folderName);
    dialog->showDialog();
    return std::nullopt;
}

std::optional<QString> UserItemModel::clearItem(std::optional<int> folderId)
{
    if (!handlers_) {
        logger().debug(QStringLiteral("Item handlers not found"));
        return resultMessage(CLEAR_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onClear) return resultMessage(CLEAR_ITEM_UNKNOWN_ERROR);
    if (!folderId) return resultMessage(ITEM_FOR_CLEAR_NOT_FOUND);
    logger().debug(QStringLiteral("Call clear operation"));
    return resultMessage(handlers_->onClear(*folderId));
}

std::optional<QString> UserItemModel::deleteItem(std::optional<int> folderId)
{
    if (!handlers_) {
        logger().debug(QStringLiteral("Item handlers not found"));
        return resultMessage(REMOVE_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onDelete) {
        logger().debug(QStringLiteral("onDelete handler not found"));
        return resultMessage(REMOVE_ITEM_UNKNOWN_ERROR);
    }
    if (!folderId) return resultMessage(ITEM_NOT_FOUND);
    logger().debug(QStringLiteral("Call remove operation"));
    return resultMessage(handlers_->onDelete(*folderId));
}

std::optional<QString> UserItemModel::moveItems(int destinationId, const QList<int>& letterIds)
{
    const Logger log = logger();
    if (!handlers_) {
        log.debug(QStringLiteral("Item handlers not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onMove) {
        log.debug(QStringLiteral("onMove handler not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onMoveSelectedItems) {
        log.debug(QStringLiteral("onMoveSelectedItems handler not found"));
        return resultMessage(MOVE_ITEM_UNKNOWN_ERROR);
    }
    if (destinationId == 0) return resultMessage(DESTINATION_IS_NOT_DEFINED);
    if (letterIds.isEmpty()) {
        log.debug(QStringLiteral("items for moving not found "));
        return resultMessage(MOVED_ITEM_NOT_FOUND);
    }
    log.debug(QStringLiteral("Call move operation"));
    if (letterIds.size() == 1) return resultMessage(handlers_->onMove(letterIds.first(), destinationId));
    return resultMessage(handlers_->onMoveSelectedItems(letterIds, destinationId));
}

std::optional<QString> UserItemModel::moveSideBarItem(std::optional<int> destinationId, int sourceId)
{
    const Logger log = logger();
    if (!handlers_) {
        log.debug(QStringLiteral("Item handlers not found"));
        return resultMessage(MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR);
    }
    if (!handlers_->onMoveSideBarItem) {
        log.debug(QStringLiteral("onMoveSideBarItem handler not found"));
        return resultMessage(MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR);
    }
    if (sourceId == 0) {
        log.debug(QStringLiteral("Source id is undefined for moving sidebar item"));
        return resultMessage(SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED);
    }
    if (!destinationId) {
        log.debug(QStringLiteral("Destination id is undefined for moving sidebar item"));
        return resultMessage(DESTINATION_SIDEBAR_IS_NOT_DEFINED);
    }
    log.debug(QStringLiteral("Call move sidebar item operation via drag and drop"));
    return resultMessage(handlers_->onMoveSideBarItem(sourceId, *destinationId));
}

void UserItemModel::updateItem(bool isDragFeedback, std::optional<bool> state)
{
    if (handlers_ && handlers_->onUpdate) handlers_->onUpdate(isDragFeedback, state);
}

bool UserItemModel::isItemMakeMoveAction(std::optional<int> targetType, const QList<int>& letterIds, int sourceType)
{
    if (!targetType) return false;
    return corvaneApi()
        .getMailFoldersTypeForMoveLetterWithCheckType(static_cast<quint32>(sourceType), unsignedIds(letterIds))
        .contains(*targetType);
}

bool UserItemModel::isItemMakeMoveActionForSidebarItem(std::optional<int> targetId, std::optional<int> targetType,
                                                       int draggedId, int draggedType)
{
    if (!targetId || !targetType) return false;
    const QList<SidebarItemData> items = itemsForMoveAction(false, draggedType, draggedId, false, {});
    if (items.isEmpty()) return false;
    QSet<int> ids;
    std::function<void(const QList<SidebarItemData>&)> collect = [&](const QList<SidebarItemData>& level) {
        for (const SidebarItemData& item : level) {
            if (!item.id) {
                logger().debug(QStringLiteral("Detect event when item have no own id"));
                continue;
            }
            if (*item.id == draggedId) continue;
            ids.insert(*item.id);
            collect(item.children);
        }
    };
    collect(items);
    return corvaneApi().getMailFoldersTypeForMoveFolder(static_cast<quint32>(draggedType)).contains(*targetType) &&
           ids.contains(*targetId);
}

} // namespace cvgui
