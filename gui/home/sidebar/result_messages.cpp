#include "home/sidebar/result_messages.h"

namespace cvgui {
namespace {

using namespace corvane_api;

const QString kNameEmpty = QStringLiteral("Имя папки не должно быть пустым.");
const QString kDepth = QStringLiteral("Невозможно создать более 30 уровней вложенных папок.");
const QString kTooLong = QStringLiteral("Имя папки не должно быть длиннее 50 символов.");
const QString kDuplicate = QStringLiteral("На этом уровне списка уже существует папка с таким именем.");
const QString kNotTrimmed = QStringLiteral("Имя папки не должно начинаться или заканчиваться пробельным символом.");
const QString kCommit = QStringLiteral("Не удалось сохранить изменения в базе данных. Обратитесь к администратору.");
const QString kNoTree = QStringLiteral("Дерево папок не найдено. Обратитесь к администратору.");
const QString kCreateFailed = QStringLiteral("Не удалось создать папку. Обратитесь к администратору.");
const QString kRenameFailed = QStringLiteral("Не удалось переименовать папку. Обратитесь к администратору.");
const QString kRemoveFailed = QStringLiteral("Не удалось удалить папку. Обратитесь к администратору.");
const QString kLetterNotSaved = QStringLiteral("Ошибка сохранения письма. Обратитесь к администратору.");
const QString kMoveDenied = QStringLiteral("Перемещение в выбранную папку запрещено.");
const QString kFolderMoveFailed = QStringLiteral("Не удалось переместить папку. Обратитесь к администратору.");

} // namespace

std::optional<QString> resultMessage(CreateItemResult result)
{
    switch (result) {
        case CHILD_IS_EMPTY: return kNameEmpty;
        case MAX_SUPPORTED_DEPTH_FOR_TREE: return kDepth;
        case MAX_LENGTH_ITEM_NAME: return kTooLong;
        case INVALID_PREDEFINED_ITEM_TYPE: return QStringLiteral("Недопустимый тип стандартной папки.");
        case DUPLICATE_ITEM_NAME: return kDuplicate;
        case SQL_FAILURE_CREATE_ITEM: return kCreateFailed;
        case PREDEFINED_ITEM_ALREADY_EXISTS: return QStringLiteral("Стандартная папка этого типа уже существует.");
        case CREATE_ITEM_UNKNOWN_ERROR: return kCreateFailed;
        case TREE_NOT_FOUND_FOR_CREATE: return kNoTree;
        case NAME_NOT_TRIMMED: return kNotTrimmed;
        default: return std::nullopt;
    }
}

std::optional<QString> resultMessage(RenameItemResult result)
{
    switch (result) {
        case ITEM_FOR_RENAME_NOT_FOUND: return QStringLiteral("Папка для переименования не найдена.");
        case FORBIDDEN_RENAME_ROOT_ITEM: return QStringLiteral("Невозможно переименовать стандартную папку для писем.");
        case NAME_IS_EMPTY: return kNameEmpty;
        case MAX_LENGTH_ITEM_RENAME: return kTooLong;
        case DUPLICATE_ITEM_RENAME: return kDuplicate;
        case SQL_FAILURE_RENAME_ITEM: return kRenameFailed;
        case SQL_COMMIT_FAILURE_RENAME_ITEM: return kCommit;
        case RENAME_ITEM_UNKNOWN_ERROR: return kRenameFailed;
        case NOT_TRIMMED_FOR_RENAME: return kNotTrimmed;
        case FORBIDDEN_RENAME_AUDIT_ITEM: return QStringLiteral("Невозможно переименовать папку из каталога Аудит.");
        default: return std::nullopt;
    }
}

std::optional<QString> resultMessage(ClearItemResult result)
{
    switch (result) {
        case ITEM_FOR_CLEAR_NOT_FOUND: return QStringLiteral("Папка для очистки не найдена.");
        case FORBIDDEN_CLEAR_AUDIT_ITEM: return QStringLiteral("Невозможно очистить содержимое папки Аудит.");
        case SQL_FAILURE_CLEAR_ITEM:
            return QStringLiteral(
                "Не удалось очистить папку. Ошибка при удалении вложенной папки. Обратитесь к администратору.");
        case ERROR_SAVE_LETTER_CLEAR_ACTION:
            return QStringLiteral("Не удалось очистить папку. Ошибка при удалении писем. Обратитесь к администратору.");
        case SQL_COMMIT_FAILURE_CLEAR_ITEM: return kCommit;
        case CLEAR_ITEM_UNKNOWN_ERROR:
            return QStringLiteral("Не удалось очистить содержимое папки. Обратитесь к администратору.");
        default: return std::nullopt;
    }
}

std::optional<QString> resultMessage(RemoveItemResult result)
{
    switch (result) {
        case ITEM_NOT_FOUND: return QStringLiteral("Папка для удаления не найдена.");
        case FORBIDDEN_DELETE_ROOT_ITEM: return QStringLiteral("Невозможно удалить стандартную папку для писем.");
        case SQL_FAILURE_REMOVE_ITEM: return kRemoveFailed;
        case ERROR_SAVE_LETTER_REMOVE_ACTION:
            return QStringLiteral("Не удалось удалить письма. Обратитесь к администратору.");
        case SQL_COMMIT_FAILURE_REMOVE_ITEM: return kCommit;
        case REMOVE_ITEM_UNKNOWN_ERROR: return kRemoveFailed;
        case FORBIDDEN_DELETE_AUDIT_ITEM: return QStringLiteral("Невозможно удалить папку из каталога Аудит.");
        default: return std::nullopt;
    }
}

std::optional<QString> resultMessage(MoveItemResult result)
{
    switch (result) {
        case MOVED_ITEM_NOT_FOUND: return QStringLiteral("Письмо для перемещения не найдено.");
        case ITEM_IS_ALREADY_MOVED: return QStringLiteral("Письмо уже перемещено.");
        case DESTINATION_IS_NOT_DEFINED: return QStringLiteral("Не удалось определить папку для перемещения письма.");
        case MOVE_ITEM_IS_NOT_ALLOWED: return kMoveDenied;
        case LETTER_IS_NOT_SAVED: return kLetterNotSaved;
        case SOURCE_IS_NOT_DEFINED: return QStringLiteral("Папка для перемещения писем не найдена.");
        case MOVE_ITEM_UNKNOWN_ERROR: return kLetterNotSaved;
        case TREE_NOT_FOUND_FOR_MOVE: return kNoTree;
        case RESTRICT_TO_MOVE_SENDING_LETTER:
            return QStringLiteral("Невозможно переместить письмо, находящееся в процессе отправки.");
        default: return std::nullopt;
    }
}

std::optional<QString> resultMessage(MoveSideBarItemResult result)
{
    switch (result) {
        case SIDEBAR_ITEM_IS_ALREADY_MOVED: return QStringLiteral("Папка уже перемещена.");
        case DESTINATION_SIDEBAR_IS_NOT_DEFINED: return QStringLiteral("Не удалось определить папку для перемещения.");
        case MOVE_SIDEBAR_ITEM_IS_DENIED: return kMoveDenied;
        case SQL_FAILURE_MOVE_SIDEBAR_ITEM: return kFolderMoveFailed;
        case SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED: return QStringLiteral("Не удалось определить перемещаемую папку.");
        case MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR: return kFolderMoveFailed;
        case TREE_NOT_FOUND_FOR_MOVE_SIDEBAR_ITEM: return kNoTree;
        case FORBIDDEN_MOVE_PREDEFINED_SIDEBAR_ITEM:
            return QStringLiteral("Невозможно переместить стандартную папку для писем.");
        case DUPLICATE_SIDEBAR_ITEM_MOVE: return kDuplicate;
        case MAX_SUPPORTED_DEPTH_TREE: return kDepth;
        case SQL_COMMIT_FAILURE_MOVE_SIDEBARITEM: return kCommit;
        case FORBIDDEN_MOVE_TO_TRASH_OR_AUDIT_ITEM: return kMoveDenied;
        case SQL_FAILURE_UPDATE_PARENT_ID: return kFolderMoveFailed;
        case SQL_FAILURE_UPDATE_TYPE: return kFolderMoveFailed;
        case FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM: return QStringLiteral("Невозможно переместить в дочернюю папку.");
        default: return std::nullopt;
    }
}

} // namespace cvgui
