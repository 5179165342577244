#include "home/sidebar/mail_folders_model.h"

#include "api/api_enums.h"
#include "api/corvane_api.h"
#include "api/event_types.h"
#include "theme/glyphs.h"
#include "tools/log.h"

namespace cvgui {
namespace {

using namespace corvane_api;

Logger logger()
{
    return Log::getByClassName(QStringLiteral("MailFoldersModel"));
}

bool isUncounted(int type)
{
    return type == OUTBOX_FOLDER || type == DRAFTS_FOLDER;
}

QList<quint32> unsignedIds(const QList<int>& ids)
{
    QList<quint32> out;
    out.reserve(ids.size());
    for (int id : ids) out.append(static_cast<quint32>(id));
    return out;
}

std::optional<MailFolder> findFolder(const QList<MailFolder>& folders, quint32 id)
{
    for (const MailFolder& folder : folders) {
        if (folder.id() == id) return folder;
        if (auto below = findFolder(folder.children(), id)) return below;
    }
    return std::nullopt;
}

} // namespace

int folderTypeRank(int type)
{
    switch (type) {
        case INBOX_FOLDER: return 0;
        case OUTBOX_FOLDER: return 1;
        case DRAFTS_FOLDER: return 2;
        case TRASH_FOLDER: return 3;
        case AUDIT_FOLDER: return 4;
        default: return 5;
    }
}

int mailFolderIcon(int type)
{
    switch (type) {
        case INBOX_FOLDER: return Glyph::kInbox;
        case OUTBOX_FOLDER: return Glyph::kOutbox;
        case TRASH_FOLDER: return Glyph::kTrash;
        case AUDIT_FOLDER: return Glyph::kAudit;
        case DRAFTS_FOLDER: return Glyph::kDrafts;
        default: return Glyph::kFolder;
    }
}

StatusClass statusClass(int status)
{
    if (status & 0x01) return StatusClass::Good;
    if (status & 0x0E) return StatusClass::Warning;
    if (status & 0xF0) return StatusClass::Error;
    return StatusClass::Unknown;
}

MailFoldersModel::MailFoldersModel(const HomeContext& context, QObject* parent)
    : SidebarGroupModel(context, QStringLiteral("Письма"), parent)
{
    updateFolders();
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
}

MailFoldersModel::~MailFoldersModel()
{
    corvaneApi().unsubscribeFromEvents(this);
}

void MailFoldersModel::updateFolders()
{
    folders_.clear();
    QList<MailFolder> folders = corvaneApi().getMailFolders();
    std::stable_sort(folders.begin(), folders.end(), [](const MailFolder& a, const MailFolder& b) {
        return folderTypeRank(a.type()) < folderTypeRank(b.type());
    });
    folders_ = folders;
    // The pressed folder follows the reloaded tree, so a new name shows at once.
    bool renamed = false;
    if (pressedFolder_) {
        if (auto reloaded = findFolder(folders_, pressedFolder_->id())) {
            renamed = reloaded->name() != pressedFolder_->name();
            pressedFolder_ = *reloaded;
        }
    }
    updateItems();
    if (renamed) {
        const auto* page = getHomePageModel()
                               ? dynamic_cast<const LettersPageType*>(getHomePageModel()->activeHomePage().get())
                               : nullptr;
        if (page && page->folder == *pressedFolder_) openPressedFolder();
    }
}

QList<SidebarItemData> MailFoldersModel::getItemsData(HomePageKind activePageKind)
{
    QList<SidebarItemData> items;
    for (const MailFolder& folder : folders_) {
        items.append(convertMailFolderToItemData(folder, activePageKind == HomePageKind::Letters, std::nullopt));
    }
    return items;
}

void MailFoldersModel::setUnreadLettersInFolder(int folderId, int type)
{
    if (isUncounted(type)) return;
    LettersFilter filter;
    filter.cacheResults = false;
    filter.filterBy = FILTER_BY_LETTER_UNREAD;
    unreadLetters_[folderId] = static_cast<int>(corvaneApi().getLettersCount(static_cast<quint32>(folderId), filter));
}

SidebarItemData MailFoldersModel::convertMailFolderToItemData(const MailFolder& folder, bool active,
                                                              std::optional<int> filteredFolderId)
{
    const int id = static_cast<int>(folder.id());
    QList<SidebarItemData> children;
    int childrenSum = 0;
    for (const MailFolder& child : folder.children()) {
        unreadLetters_.clear();
        if (auto entry = getChildFolder(child, 40, id, active, filteredFolderId)) {
            childrenSum += entry->unreadCount.value_or(0) + entry->childrenUnreadCount.value_or(0);
            children.append(*entry);
        }
    }
    unreadLetters_.clear();
    setUnreadLettersInFolder(id, folder.type());

    SidebarItemData item;
    item.title = folder.name();
    item.icon = mailFolderIcon(folder.type());
    if (unreadLetters_.contains(id)) item.unreadCount = unreadLetters_.value(id);
    item.isActive = active && pressedFolder_ && *pressedFolder_ == folder;
    item.itemHandlers = folderHandler(folder.name());
    item.id = id;
    item.type = folder.type();
    item.onPressed = [this, folder] { pressFolder(folder); };
    item.pageType = HomePageKind::Letters;
    item.children = children;
    if (childrenSum > 0 && !isUncounted(folder.type())) item.childrenUnreadCount = childrenSum;
    return item;
}

std::optional<SidebarItemData> MailFoldersModel::getChildFolder(const MailFolder& folder, double indent, int parentId,
                                                                bool active, std::optional<int> filteredFolderId)
{
    const int id = static_cast<int>(folder.id());
    if (filteredFolderId && *filteredFolderId == id) return std::nullopt;
    setUnreadLettersInFolder(id, folder.type());

    SidebarItemData item;
    item.title = folder.name();
    if (unreadLetters_.contains(id)) item.unreadCount = unreadLetters_.value(id);
    item.isActive = active && pressedFolder_ && *pressedFolder_ == folder;
    item.itemHandlers = folderHandler(folder.name());
    item.id = id;
    item.type = folder.type();
    item.onPressed = [this, folder] { pressFolder(folder); };
    item.pageType = HomePageKind::Letters;
    item.isSubItem = true;
    item.padding = indent;
    item.parentId = parentId;
    int below = 0;
    for (const MailFolder& child : folder.children()) {
        if (auto entry = getChildFolder(child, indent + 18, id, active, filteredFolderId)) {
            below += entry->unreadCount.value_or(0) + entry->childrenUnreadCount.value_or(0);
            item.children.append(*entry);
        }
    }
    if (below > 0 && !isUncounted(folder.type())) item.childrenUnreadCount = below;
    return item;
}

std::shared_ptr<ItemHandlers> MailFoldersModel::folderHandler(const QString& folderName)
{
    auto handlers = std::make_shared<ItemHandlers>();
    QPointer<MailFoldersModel> self(this);
    handlers->onCreate = [self](int parentId, int parentType, const QString& name) {
        return self ? self->createUserMailFolder(parentId, parentType, name) : SQL_FAILURE_CREATE_ITEM;
    };
    handlers->onDelete = [self](int id) { return self ? self->deleteUserMailFolder(id) : SQL_FAILURE_REMOVE_ITEM; };
    handlers->onClear = [self](int id) { return self ? self->clearUserMailFolder(id) : SQL_FAILURE_CLEAR_ITEM; };
    handlers->onRename = [self](int id, const QString& name) {
        return self ? self->renameMailFolder(id, name) : SQL_FAILURE_RENAME_ITEM;
    };
    handlers->onMove = [self](int letterId, int folderId) {
        return self ? self->moveLetterToMailFolder(letterId, folderId) : LETTER_IS_NOT_SAVED;
    };
    handlers->onMoveAllItems = [self](int sourceId, int destinationId) {
        return self ? self->moveAllLettersToMailFolder(sourceId, destinationId) : LETTER_IS_NOT_SAVED;
    };
    handlers->onMoveSelectedItems = [self](const QList<int>& ids, int destinationId) {
        return self ? self->moveSelectedLettersToMailFolder(ids, destinationId) : LETTER_IS_NOT_SAVED;
    };
    handlers->onMoveSideBarItem = [self](int sourceId, int destinationId) {
        return self ? self->moveMailFolder(sourceId, destinationId) : SQL_FAILURE_MOVE_SIDEBAR_ITEM;
    };
    handlers->onGetItems = [self](std::optional<int> filterId) {
        return self ? self->getMailFolders(filterId) : QList<SidebarItemData>{};
    };
    handlers->onUpdate = [self](bool isDragFeedback, std::optional<bool> state) {
        if (self) self->updateMailFolder(isDragFeedback, state);
    };
    handlers->folderName = folderName;
    return handlers;
}

void MailFoldersModel::pressFolder(const MailFolder& folder)
{
    logger().debug(QStringLiteral("[USER] Mail folder(id=%1) pressed").arg(folder.id()));
    pressedFolder_ = folder;
    openPressedFolder();
}

void MailFoldersModel::openPressedFolder()
{
    setActivePage(std::make_shared<LettersPageType>(*pressedFolder_, folderHandler(pressedFolder_->name()), false));
}

void MailFoldersModel::updateMailFolder(bool isDragFeedback, std::optional<bool> state)
{
    if (!pressedFolder_) return;
    const bool allowed = isDragFeedback && state.value_or(false);
    emit letterDragFeedback(isDragFeedback, allowed);
    if (HomePageModel* pageModel = getHomePageModel()) pageModel->setLetterDragFeedback(isDragFeedback, allowed);
}

CreateItemResult MailFoldersModel::createUserMailFolder(int parentId, int parentType, const QString& name)
{
    const auto type = enumValueOf<MailFolderType>(parentType).value_or(USER_DEFINED_FOLDER);
    const CreateItemResult result = corvaneApi().createMailFolder(static_cast<quint32>(parentId), name, type);
    if (result != NO_ERROR_CREATE_ITEM) logger().error(QStringLiteral("Failed to create user folder"));
    return result;
}

RemoveItemResult MailFoldersModel::deleteUserMailFolder(int folderId)
{
    const RemoveItemResult result = corvaneApi().removeMailFolder(static_cast<quint32>(folderId));
    if (result != NO_ERROR_REMOVE_ITEM) logger().error(QStringLiteral("Failed to remove folder"));
    return result;
}

ClearItemResult MailFoldersModel::clearUserMailFolder(int folderId)
{
    const ClearItemResult result = corvaneApi().clearMailFolder(static_cast<quint32>(folderId));
    if (result != NO_ERROR_CLEAR_ITEM) logger().error(QStringLiteral("Failed to clear folder"));
    return result;
}

RenameItemResult MailFoldersModel::renameMailFolder(int folderId, const QString& name)
{
    const RenameItemResult result = corvaneApi().renameMailFolder(static_cast<quint32>(folderId), name);
    if (result != NO_ERROR_RENAME_ITEM) logger().error(QStringLiteral("Failed to rename user folder"));
    return result;
}

MoveItemResult MailFoldersModel::moveLetterToMailFolder(int letterId, int folderId)
{
    const MoveItemResult result = corvaneApi().moveLetterToMailFolderAndHandleResponse(static_cast<quint32>(letterId),
                                                                                       static_cast<quint32>(folderId));
    if (result != NO_ERROR_MOVE_ITEM) {
        logger().error(QStringLiteral("Failed of moving letter: %1 to folder: %2").arg(letterId).arg(folderId));
    }
    return result;
}

MoveItemResult MailFoldersModel::moveAllLettersToMailFolder(int sourceId, int destinationId)
{
    const MoveItemResult result =
        corvaneApi().moveAllLettersToMailFolder(static_cast<quint32>(sourceId), static_cast<quint32>(destinationId));
    if (result != NO_ERROR_MOVE_ITEM) {
        logger().error(
            QStringLiteral("Failed of moving all letters from %1 to folder: %2").arg(sourceId).arg(destinationId));
    }
    return result;
}

MoveItemResult MailFoldersModel::moveSelectedLettersToMailFolder(const QList<int>& letterIds, int destinationId)
{
    const MoveItemResult result =
        corvaneApi().moveSelectedLettersToMailFolder(unsignedIds(letterIds), static_cast<quint32>(destinationId));
    if (result != NO_ERROR_MOVE_ITEM) logger().error(QStringLiteral("Failed of moving selected letters"));
    return result;
}

MoveSideBarItemResult MailFoldersModel::moveMailFolder(int sourceId, int destinationId)
{
    const MoveSideBarItemResult result =
        corvaneApi().moveMailFolder(static_cast<quint32>(sourceId), static_cast<quint32>(destinationId));
    if (result != NO_ERROR_MOVE_SIDEBAR_ITEM) logger().error(QStringLiteral("Failed to move user folder"));
    return result;
}

QList<SidebarItemData> MailFoldersModel::getMailFolders(std::optional<int> filterId)
{
    QList<SidebarItemData> items;
    for (const MailFolder& folder : folders_) items.append(convertMailFolderToItemData(folder, true, filterId));
    return items;
}

void MailFoldersModel::onApiEvent(int eventType, int value)
{
    const Logger log = logger();
    switch (eventType) {
        case event::UNREAD_LETTERS_IN_MAIL_FOLDER_UPDATED:
            log.debug(QStringLiteral("[API EVENT] Unread letters in mail folder(id=%1) updated").arg(value));
            updateItems();
            break;
        case event::LETTER_MOVED:
            log.debug(QStringLiteral("[API EVENT] letter(id=%1) is moved").arg(value));
            updateItems();
            break;
        case event::LETTERS_MOVED:
            log.debug(QStringLiteral("[API EVENT] destination folder(id=%1)").arg(value));
            updateItems();
            break;
        case event::FOLDER_CREATED:
            log.debug(QStringLiteral("[API EVENT] folder(id=%1) is created").arg(value));
            updateFolders();
            break;
        case event::FOLDER_REMOVED:
            log.debug(QStringLiteral("[API EVENT] folder(id=%1) is removed").arg(value));
            updateFolders();
            break;
        case event::FOLDER_RENAMED:
            log.debug(QStringLiteral("[API EVENT] folder(id=%1) is renamed").arg(value));
            updateFolders();
            break;
        case event::FOLDER_CLEARED:
            log.debug(QStringLiteral("[API EVENT] folder(id=%1) is cleared").arg(value));
            updateFolders();
            break;
        case event::FOLDER_MOVED:
            log.debug(QStringLiteral("[API EVENT] source folder(id=%1)").arg(value));
            updateFolders();
            break;
        case event::CV_STATUS_CHANGED: {
            const auto status = enumValueOf<CorvaneStatus>(value);
            if (!status) {
                // A number we do not know says nothing about the service.
                log.debug(QStringLiteral("[API EVENT] CV status changed to an unknown value %1").arg(value));
                break;
            }
            log.debug(QStringLiteral("[API EVENT] CV status changed: %1").arg(enumName(*status)));
            const bool turned =
                (statusClass(*status) == StatusClass::Error) != (statusClass(lastStatus_) == StatusClass::Error);
            lastStatus_ = *status;
            if (!turned) break;
            updateFolders();
            if (pressedFolder_ && getHomePageModel() &&
                kindOf(getHomePageModel()->activeHomePage()) == HomePageKind::Letters) {
                openPressedFolder();
            }
            break;
        }
        default: break;
    }
}

} // namespace cvgui
