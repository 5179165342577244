#include "home/sidebar/sidebar_item_handler.h"

#include "api/corvane_api.h"
#include "home/sidebar/sidebar_model.h"
#include "tools/log.h"
#include "widgets/confirmation_dialog.h"

namespace cvgui {
namespace {

using namespace corvane_api;

Logger logger()
{
    return Log::getByClassName(QStringLiteral("SideBarItemHandler"));
}

// Asks `question` with `positive` and "Отмена"; the positive answer runs `act`
// and shows the failure it returns while the context lives.
void confirmFolderAction(QWidget* context, const QString& question, const QString& positive,
                         const QString& dismissedLog, std::function<std::optional<QString>()> act)
{
    ConfirmationOptions options;
    options.positiveButton = positive;
    options.negativeButton = QStringLiteral("Отмена");
    QPointer<QWidget> where(context);
    showConfirmationDialog(
        question, context,
        [act = std::move(act), dismissedLog, where](std::optional<bool> answer) {
            if (!answer) return;
            if (!*answer) {
                logger().debug(dismissedLog);
                return;
            }
            if (auto message = act(); message && where) showFolderMessage(where, *message);
        },
        options);
}

} // namespace

void showFolderMessage(QWidget* context, const QString& message, std::function<void()> answered)
{
    showMessageDialog(message, context, [answered = std::move(answered)](bool closedWithButton) {
        if (closedWithButton && answered) answered();
    });
}

bool SideBarMenuModel::isShowMenu(std::optional<int> type) const
{
    const std::optional<int> t = type ? type : type_;
    return t && *t >= INBOX_FOLDER && *t <= USER_DEFINED_FOLDER;
}

bool SideBarMenuModel::isItemPredefined() const
{
    if (!id_ || !type_) return false;
    return corvaneApi().getMailFolderPredefinedType(static_cast<quint32>(*id_), static_cast<quint32>(*type_)) ==
           PREDEFINED;
}

bool SideBarMenuModel::isSourceItemEmpty() const
{
    if (!id_) return true;
    LettersFilter filter;
    filter.cacheResults = false;
    return corvaneApi().getLettersCount(static_cast<quint32>(*id_), filter) == 0;
}

bool SideBarMenuModel::isStateEnable(SideBarMenuActions action) const
{
    const int t = type_.value_or(-1);
    const bool auditOrTrash = t == AUDIT_FOLDER || t == TRASH_FOLDER;
    switch (action) {
        case SideBarMenuActions::CreateItem: return !auditOrTrash;
        case SideBarMenuActions::RenameItem: return !isItemPredefined() && t != AUDIT_FOLDER;
        case SideBarMenuActions::MoveItem: return !auditOrTrash && !isItemPredefined();
        case SideBarMenuActions::MoveItems: return !auditOrTrash && !isSourceItemEmpty();
        case SideBarMenuActions::ClearItem: return t != AUDIT_FOLDER;
        case SideBarMenuActions::DeleteItem: return !isItemPredefined() && t != AUDIT_FOLDER;
    }
    logger().debug(QStringLiteral("Action for detect state not found"));
    return false;
}

SideBarItemHandler::SideBarItemHandler(std::shared_ptr<ItemHandlers> handlers, std::optional<int> id,
                                       std::optional<int> type, SidebarModel* sidebarModel)
    : handlers_(handlers), id_(id), type_(type), sidebarModel_(sidebarModel), userItemModel_(std::move(handlers)),
      menuModel_(id, type)
{
}

bool SideBarItemHandler::isItemMakeMoveAction(const QList<int>& letterIds, int sourceType)
{
    const bool allowed = userItemModel_.isItemMakeMoveAction(type_, letterIds, sourceType);
    userItemModel_.updateItem(true, allowed);
    return allowed;
}

bool SideBarItemHandler::isItemMakeMoveActionForSidebarItem(int draggedId, int draggedType)
{
    if (id_ && *id_ == draggedId) return false;
    return userItemModel_.isItemMakeMoveActionForSidebarItem(id_, type_, draggedId, draggedType);
}

void SideBarItemHandler::switchToDenyItemState()
{
    userItemModel_.updateItem(true, false);
}

void SideBarItemHandler::moveItems(QWidget* context, int destinationId, const QList<int>& letterIds)
{
    const std::optional<QString> message = userItemModel_.moveItems(destinationId, letterIds);
    if (!message) return;
    UserItemModel model = userItemModel_;
    showFolderMessage(context, *message, [model]() mutable { model.updateItem(false); });
}

void SideBarItemHandler::moveSideBarItem(QWidget* context, int draggedId)
{
    if (const std::optional<QString> message = userItemModel_.moveSideBarItem(id_, draggedId)) {
        showFolderMessage(context, *message);
    }
}

PopupMenuEntries SideBarItemHandler::menuEntries(QWidget* context)
{
    if (!menuModel_.isShowMenu()) return {};
    SideBarItemHandler self = *this;
    QPointer<QWidget> where(context);
    auto entry = [&](const QString& title, SideBarMenuActions action, void (SideBarItemHandler::*run)(QWidget*)) {
        return makeMenuEntry(
            PopupMenuEntryType::Button, title,
            [self, where, run](PopupMenuEntryState) mutable {
                if (where) (self.*run)(where);
            },
            PopupMenuEntryState::Unselected, 0, menuModel_.isStateEnable(action));
    };
    const auto divider = [] { return makeMenuEntry(PopupMenuEntryType::Divider, QString()); };
    return {
        entry(QStringLiteral("Создать папку"), SideBarMenuActions::CreateItem, &SideBarItemHandler::onCreateItem),
        divider(),
        entry(QStringLiteral("Переименовать папку"), SideBarMenuActions::RenameItem, &SideBarItemHandler::onRenameItem),
        entry(QStringLiteral("Переместить папку"), SideBarMenuActions::MoveItem,
              &SideBarItemHandler::onMoveSideBarItem),
        entry(QStringLiteral("Переместить письма"), SideBarMenuActions::MoveItems, &SideBarItemHandler::onMoveItems),
        divider(),
        entry(QStringLiteral("Очистить папку"), SideBarMenuActions::ClearItem, &SideBarItemHandler::onClearItem),
        entry(QStringLiteral("Удалить папку"), SideBarMenuActions::DeleteItem, &SideBarItemHandler::onDeleteItem)};
}

void SideBarItemHandler::showPopup(QWidget* context, const QPoint& globalPos)
{
    const PopupMenuEntries entries = menuEntries(context);
    if (!entries.isEmpty()) PopupMenu::show(entries, context, globalPos);
}

QString SideBarItemHandler::clearQuestion(int type, const QString& folderName)
{
    if (type == TRASH_FOLDER) {
        return QStringLiteral("Письма будут перемещены в папку Аудит, тело писем и вложения будут удалены.");
    }
    return QStringLiteral("При очистке папки %1 все письма из нее и вложенных папок будут перемещены в папку "
                          "Удаленные. Вложенные папки будут удалены.")
        .arg(folderName);
}

QString SideBarItemHandler::deleteQuestion(const QString& folderName)
{
    return QStringLiteral("При удалении папки %1 все письма из нее и вложенных папок будут перемещены в папку "
                          "Удаленные. Вложенные папки будут удалены.")
        .arg(folderName);
}

void SideBarItemHandler::onCreateItem(QWidget* context)
{
    if (auto message = userItemModel_.createItem(context, id_, type_)) showFolderMessage(context, *message);
}

void SideBarItemHandler::onRenameItem(QWidget* context)
{
    if (auto message = userItemModel_.renameItem(context, id_)) showFolderMessage(context, *message);
}

void SideBarItemHandler::onMoveSideBarItem(QWidget* context)
{
    if (auto message = userItemModel_.moveSideBarItemViaDialogWindow(context, id_, type_)) {
        showFolderMessage(context, *message);
    }
}

void SideBarItemHandler::onMoveItems(QWidget* context)
{
    if (!id_) {
        showFolderMessage(context, QStringLiteral("Папка для перемещения писем не найдена."));
        return;
    }
    if (auto message = userItemModel_.moveItemViaDialogWindow(context, {*id_}, type_, MoveMode::WholeFolder)) {
        showFolderMessage(context, *message);
    }
}

void SideBarItemHandler::onClearItem(QWidget* context)
{
    const QString name = handlers_ ? handlers_->folderName : QString();
    UserItemModel model = userItemModel_;
    const std::optional<int> id = id_;
    confirmFolderAction(context, clearQuestion(type_.value_or(-1), name), QStringLiteral("Очистить"),
                        QStringLiteral("[USER] cleaning item dismissed"),
                        [model, id]() mutable { return model.clearItem(id); });
}

void SideBarItemHandler::onDeleteItem(QWidget* context)
{
    const QString name = handlers_ ? handlers_->folderName : QString();
    UserItemModel model = userItemModel_;
    const std::optional<int> id = id_;
    confirmFolderAction(context, deleteQuestion(name), QStringLiteral("Удалить"),
                        QStringLiteral("[USER] deleting item dismissed"),
                        [model, id]() mutable { return model.deleteItem(id); });
}

} // namespace cvgui
