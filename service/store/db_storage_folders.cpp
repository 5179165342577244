/*
 * Manages the tree of mail folders: loading it, creating, renaming, moving, clearing and removing
 * folders, and deciding which kinds of folder may receive others or letters. Plain lookups go
 * through Read, while changes hold the store's lock, check their rules first and return a result
 * code for the rule that failed. Removing, clearing, renaming and moving then work inside a
 * savepoint, so that a failure halfway leaves the tree as it was, and publish their events after
 * it. Letters are moved out of a subtree before its folders are deleted. A folder's kind is shared
 * by its subtree, and loading depends on that.
 */
#include "store/db_storage_internal.h"

namespace cv {

using namespace storage_detail;

// ---------------------------------------------------------------------------
// Folders

std::string DbStorage::GetDatabasePath()
{
    std::lock_guard guard(lock_);
    return db_.GetPath();
}

MailFolderPtr DbStorage::GetMailFolder(uint32_t folderId, bool withChildren)
{
    // One Read covers the whole recursion, so parents and children come from the same committed
    // state.
    return Read([&](Db& db) { return LoadMailFolder(db, folderId, withChildren, 0); });
}

// Returns null for id 0, for an unknown folder and below the depth limit; a parent just leaves
// such a child out. Everything is read through the `db` passed in, so that the recursion stays on
// its caller's connection.
MailFolderPtr DbStorage::LoadMailFolder(Db& db, uint32_t folderId, bool withChildren, int depth)
{
    // The limit also ends the recursion if the parent links form a loop.
    if (folderId == 0 || depth > kMaxFolderLoadDepth) {
        return {};
    }
    const auto row = db.GetFolder(folderId);
    if (row.id == 0) {
        return {};
    }
    auto folder =
        std::make_shared<MailFolder>(static_cast<uint32_t>(row.id), static_cast<MailFolderType>(row.type), row.name);
    if (withChildren) {
        // Only children of the parent's own kind are asked for. A child with another kind would
        // not appear in the tree, which is why MoveMailFolder changes the kind of a whole subtree.
        for (int32_t childId : db.GetFolderIds(row.type, static_cast<uint32_t>(row.id))) {
            if (auto child = LoadMailFolder(db, static_cast<uint32_t>(childId), true, depth + 1)) {
                folder->AddChild(std::move(child));
            }
        }
    }
    return folder;
}

MailFolderList DbStorage::GetMailFolders()
{
    return Read([&](Db& db) {
        auto rows = db.GetFolders();
        // Sorted by id to give the root folders a fixed order.
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
        MailFolderList folders;
        for (const auto& row : rows) {
            // Folders with a parent are reached through it; adding them here as well would list
            // them twice.
            if (row.parent_id != 0) {
                continue;
            }
            if (auto folder = LoadMailFolder(db, static_cast<uint32_t>(row.id), true, 0)) {
                folders.push_back(std::move(folder));
            }
        }
        return folders;
    });
}

uint32_t DbStorage::GetRootMailFolderId(MailFolderType type)
{
    return Read([&](Db& db) { return RootMailFolderId(db, type); });
}

// Finds the root folder of a kind and remembers it. The cache outlives a single call, and several
// stores may share it, so the database path is part of the key.
uint32_t DbStorage::RootMailFolderId(Db& db, MailFolderType type)
{
    const auto key = std::make_pair(db_.GetPath(), static_cast<int>(type));
    {
        std::lock_guard cacheGuard(g_rootIdsMutex);
        auto it = g_rootIds.find(key);
        if (it != g_rootIds.end()) {
            return it->second;
        }
    }
    const auto ids = db.GetFolderIds(type, 0);
    if (ids.empty()) {
        LOG_ERROR_IN("GetRootMailFolderId", "Failed to get root folder for type {}", static_cast<int>(type));
        // A miss is not cached, so a root folder created later is found by the next call.
        return 0;
    }
    // If a kind has several folders at the top level, the lowest id wins: of 12 and 5, 5 is the
    // root.
    const auto id = static_cast<uint32_t>(*std::min_element(ids.begin(), ids.end()));
    // The mutex is not held during the query, so two threads may both look the id up; emplace then
    // keeps the entry that came first.
    std::lock_guard cacheGuard(g_rootIdsMutex);
    g_rootIds.emplace(key, id);
    return id;
}

bool DbStorage::IsMailFolderPredefined(uint32_t folderId, MailFolderType type)
{
    // User-defined folders can also sit at the top level. Without the first test, the one with the
    // lowest id would pass for a predefined folder.
    return type != USER_DEFINED_FOLDER && folderId != 0 && folderId == GetRootMailFolderId(type);
}

uint64_t DbStorage::GetUserDefinedMailFoldersCount()
{
    const int32_t count = Read([](Db& db) { return db.GetUserFoldersCount(); });
    // A negative count becomes 0; the cast alone would turn it into a huge number.
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

bool DbStorage::IsFolderNameLengthExceeded(const std::string& name)
{
    // The limit is in code points, not bytes: a letter that takes two bytes in UTF-8 counts once.
    if (CountCodePoints(name) > kMaxFolderNameLength) {
        LOG_ERROR("The length of the folder name: {} exceeds the allowed value", name);
        return true;
    }
    return false;
}

// Counts the steps from the folder up to the top level. A folder two levels below its root has two
// ancestors, and the root itself has none. True means that nothing more may be placed under this
// folder.
bool DbStorage::IsMaxDepthReached(uint32_t folderId)
{
    size_t ancestors = 0;
    auto row = db_.GetFolder(folderId);
    // The bound on the count stops the walk as soon as the answer is known, and also if the parent
    // links form a loop.
    while (row.id != 0 && row.parent_id != 0 && ancestors < kMaxFolderAncestors) {
        ++ancestors;
        row = db_.GetFolder(static_cast<uint32_t>(row.parent_id));
    }
    return ancestors >= kMaxFolderAncestors;
}

// Names must be unique among direct siblings only and are compared exactly, so a difference in
// case makes a different name. Parent 0 stands for the top level.
bool DbStorage::IsFolderExists(uint32_t parentId, const std::string& name)
{
    const auto names = parentId == 0 ? db_.GetRootFolderNames() : db_.GetFolderNames(parentId);
    if (std::find(names.begin(), names.end(), name) != names.end()) {
        LOG_ERROR("Detected duplicate name of the folder {}", name);
        return true;
    }
    return false;
}

// Every descendant whatever its kind: a subtree with a folder of another kind must not lose
// that folder's letters through the cascade.
void DbStorage::CollectSubfolders(uint32_t folderId, IdList& ids)
{
    // All folders are read once and grouped by parent, which saves a query for each folder on the
    // way down.
    std::unordered_map<uint32_t, IdList> children;
    auto rows = db_.GetFolders();
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    for (const auto& row : rows) {
        if (row.parent_id != 0) {
            children[static_cast<uint32_t>(row.parent_id)].push_back(static_cast<uint32_t>(row.id));
        }
    }
    // Seeded with the ids already in the list and the start folder, so no id is added twice and a
    // loop in the parent links can't keep the walk going.
    std::unordered_set<uint32_t> seen(ids.begin(), ids.end());
    seen.insert(folderId);
    // A std::function, because the lambda has to call itself by name.
    std::function<void(uint32_t)> walk = [&](uint32_t id) {
        auto it = children.find(id);
        if (it == children.end()) {
            return;
        }
        for (uint32_t child : it->second) {
            // A parent is added before its children. If folder 1 holds 2 and 4, and 2 holds 3, a
            // list that starts as {1} ends as {1, 2, 3, 4}. The start folder itself is not added;
            // callers put it in first.
            if (seen.insert(child).second) {
                ids.push_back(child);
                walk(child);
            }
        }
    };
    walk(folderId);
}

MailFolderResult DbStorage::CreatePredefinedMailFolder(MailFolderType type)
{
    std::lock_guard guard(lock_);
    // Zero is the hoped-for answer here, although the lookup logs an error for it.
    if (GetRootMailFolderId(type) != 0) {
        LOG_ERROR("Predefined mail folder of type {} already exists.", static_cast<int>(type));
        return {nullptr, PREDEFINED_ITEM_ALREADY_EXISTS};
    }
    const char* name = PredefinedFolderName(type);
    if (name == nullptr) {
        LOG_ERROR("Invalid predefined mail folder type");
        return {nullptr, INVALID_PREDEFINED_ITEM_TYPE};
    }
    // Parent 0 makes it a root folder, which is what later lookups by kind search for. No event is
    // published for it.
    const uint32_t id = db_.CreateFolder(name, type, 0);
    if (id == 0) {
        LOG_ERROR("Folder not created");
        return {nullptr, SQL_FAILURE_CREATE_ITEM};
    }
    return {std::make_shared<MailFolder>(id, type, name), NO_ERROR_CREATE_ITEM};
}

// A null parent, or one with id 0, creates a user-defined folder at the top level. The checks run
// from the name alone to those that read the database, and the first that fails decides the result
// code.
MailFolderResult DbStorage::CreateMailFolder(MailFolderPtr parent, const std::string& name)
{
    std::lock_guard guard(lock_);
    const uint32_t parentId = parent ? parent->GetId() : 0;
    if (name.empty()) {
        LOG_ERROR("Child folder name is not defined");
        return {nullptr, CHILD_IS_EMPTY};
    }
    if (!IsTrimmed(name)) {
        LOG_ERROR("Child folder name not trimmed");
        return {nullptr, NAME_NOT_TRIMMED};
    }
    if (IsFolderNameLengthExceeded(name)) {
        return {nullptr, MAX_LENGTH_ITEM_NAME};
    }
    if (IsMaxDepthReached(parentId)) {
        LOG_ERROR("Detected max Supported Depth for a tree");
        return {nullptr, MAX_SUPPORTED_DEPTH_FOR_TREE};
    }
    if (IsFolderExists(parentId, name)) {
        return {nullptr, DUPLICATE_ITEM_NAME};
    }
    // The kind comes from the stored parent: a caller's record may carry any kind.
    MailFolderType type = USER_DEFINED_FOLDER;
    if (parentId != 0) {
        const auto parentRow = db_.GetFolder(parentId);
        if (parentRow.id == 0) {
            LOG_ERROR("Folder not created");
            return {nullptr, SQL_FAILURE_CREATE_ITEM};
        }
        type = static_cast<MailFolderType>(parentRow.type);
        // Trash and audit folders are not in this list, so nothing can be created under them.
        const auto allowed = GetMailFoldersTypeForCreateFolder();
        if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) {
            LOG_ERROR("Folders of type {} can't hold new folders", static_cast<int>(type));
            return {nullptr, TREE_NOT_FOUND_FOR_CREATE};
        }
    }
    const uint32_t id = db_.CreateFolder(name, type, parentId);
    if (id == 0) {
        LOG_ERROR("Folder not created");
        return {nullptr, SQL_FAILURE_CREATE_ITEM};
    }
    auto folder = std::make_shared<MailFolder>(id, type, name);
    if (parent) {
        // The caller's tree gets the same object that is returned. The event below carries one of
        // its own, so that subscribers and the caller don't share a folder that either may change.
        parent->AddChild(folder);
    }
    Publish(FOLDER_CREATED, std::make_shared<MailFolder>(id, type, name));
    LOG_DEBUG("Created folder name: {}", name);
    return {folder, NO_ERROR_CREATE_ITEM};
}

// Moves the letters of each listed folder to one destination. It opens no savepoint itself: when
// it returns false, the letters of earlier folders have already been moved, and only the caller's
// savepoint takes that back.
bool DbStorage::SaveFolderLettersToFolderInternal(const IdList& folderIds, uint32_t destinationId, bool toAudit)
{
    for (uint32_t folderId : folderIds) {
        const auto letterIds = db_.GetLettersIdsByFolderId(folderId);
        if (!letterIds.empty() && !SaveLettersToFolderInternal(letterIds, destinationId, toAudit)) {
            LOG_ERROR("Failed to save letters in folder id={}", destinationId);
            return false;
        }
    }
    return true;
}

RemoveMailFolderResult DbStorage::RemoveMailFolder(uint32_t folderId)
{
    std::lock_guard guard(lock_);
    // Id 0 gives an empty row, so a missing id and an unknown folder take the same exit.
    const auto row = folderId == 0 ? db::DbFolderRow{} : db_.GetFolder(folderId);
    if (row.id == 0) {
        LOG_ERROR("Folder is not saved into DB");
        return {false, ITEM_NOT_FOUND};
    }
    // Only roots of the built-in kinds are protected; a user-defined folder at the top level can
    // be removed.
    if (row.parent_id == 0 && row.type != USER_DEFINED_FOLDER) {
        LOG_ERROR("Failed to remove root folder with id '{}' from DB", folderId);
        return {false, FORBIDDEN_DELETE_ROOT_ITEM};
    }
    if (row.type == AUDIT_FOLDER) {
        LOG_ERROR("Attempt to remove item in audit folder detected");
        return {false, FORBIDDEN_DELETE_AUDIT_ITEM};
    }
    {
        // The inner block ends the savepoint before the event is published. The early returns
        // leave it uncommitted, which undoes the letter moves made so far.
        StoreSavepoint savepoint(*this, "RemoveMailFolder");
        IdList folders{folderId};
        CollectSubfolders(folderId, folders);
        // The letters must leave the whole subtree before the delete, or they would be lost with
        // their folders.
        if (!SaveFolderLettersToFolderInternal(folders, GetRootMailFolderId(TRASH_FOLDER), false)) {
            return {false, ERROR_SAVE_LETTER_REMOVE_ACTION};
        }
        // Only the top of the subtree is deleted here; the folders below go with it.
        if (!db_.DeleteFolder(folderId)) {
            LOG_ERROR("Failed to remove folder with id '{}' from DB", folderId);
            return {false, SQL_FAILURE_REMOVE_ITEM};
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_REMOVE_ITEM};
        }
    }
    Publish(FOLDER_REMOVED, std::make_shared<MailFolder>(folderId));
    LOG_DEBUG("Removed folder name: {}", row.name);
    return {true, NO_ERROR_REMOVE_ITEM};
}

// Empties a folder and its subtree but keeps the folder itself.
ClearMailFolderResult DbStorage::ClearMailFolder(uint32_t folderId)
{
    std::lock_guard guard(lock_);
    const auto row = folderId == 0 ? db::DbFolderRow{} : db_.GetFolder(folderId);
    if (row.id == 0) {
        LOG_ERROR("Folder is not found into DB");
        return {false, ITEM_FOR_CLEAR_NOT_FOUND};
    }
    if (row.type == AUDIT_FOLDER) {
        LOG_ERROR("Attempt to clear audit folder detected");
        return {false, FORBIDDEN_CLEAR_AUDIT_ITEM};
    }
    // Declared outside the block because the events after the commit name it too.
    uint32_t destinationId = 0;
    {
        StoreSavepoint savepoint(*this, "ClearMailFolder");
        IdList folders{folderId};
        CollectSubfolders(folderId, folders);
        const uint32_t auditId = GetRootMailFolderId(AUDIT_FOLDER);
        // Clearing trash, or a folder of that kind, sends the letters on to audit; clearing
        // anything else sends them to trash.
        destinationId = row.type == TRASH_FOLDER ? auditId : GetRootMailFolderId(TRASH_FOLDER);
        // The test for 0 matters when neither root is found: both ids would then be 0 and compare
        // as equal.
        const bool toAudit = destinationId != 0 && destinationId == auditId;
        if (!SaveFolderLettersToFolderInternal(folders, destinationId, toAudit)) {
            return {false, ERROR_SAVE_LETTER_CLEAR_ACTION};
        }
        // Every direct child, whatever its kind; deeper folders go with their parents.
        for (const auto& child : db_.GetFolders()) {
            // `folderId` is not 0 at this point, so top-level folders never match.
            if (static_cast<uint32_t>(child.parent_id) != folderId) {
                continue;
            }
            if (!db_.DeleteFolder(static_cast<uint32_t>(child.id))) {
                LOG_ERROR("Failed to remove folder with id '{}' from DB", child.id);
                return {false, SQL_FAILURE_CLEAR_ITEM};
            }
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_CLEAR_ITEM};
        }
    }
    LOG_DEBUG("Clear folder name: {}", row.name);
    // Two folders have changed their contents: the cleared one and the one that received its
    // letters.
    Publish(MAIL_FOLDER_UPDATED, std::make_shared<MailFolder>(folderId));
    Publish(MAIL_FOLDER_UPDATED, std::make_shared<MailFolder>(destinationId));
    Publish(FOLDER_CLEARED, std::make_shared<MailFolder>(folderId));
    return {true, NO_ERROR_CLEAR_ITEM};
}

RenameMailFolderResult DbStorage::RenameMailFolder(uint32_t folderId, const std::string& name)
{
    std::lock_guard guard(lock_);
    if (name.empty()) {
        LOG_ERROR("Name is not defined");
        return {false, NAME_IS_EMPTY};
    }
    if (!IsTrimmed(name)) {
        LOG_ERROR("Name not trimmed");
        return {false, NOT_TRIMMED_FOR_RENAME};
    }
    if (IsFolderNameLengthExceeded(name)) {
        return {false, MAX_LENGTH_ITEM_RENAME};
    }
    const auto row = folderId == 0 ? db::DbFolderRow{} : db_.GetFolder(folderId);
    if (row.id == 0) {
        LOG_ERROR("Folder is not found in DB");
        return {false, ITEM_FOR_RENAME_NOT_FOUND};
    }
    // The folder's own name is among those compared, so renaming a folder to the name it already
    // has is reported as a duplicate.
    if (IsFolderExists(static_cast<uint32_t>(row.parent_id), name)) {
        return {false, DUPLICATE_ITEM_RENAME};
    }
    const auto type = static_cast<MailFolderType>(row.type);
    // This covers the root folders alone. Folders further down in audit are caught by the test on
    // the kind below.
    if (IsMailFolderPredefined(folderId, type)) {
        LOG_ERROR("Attempt to rename preset root folder detected");
        return {false, FORBIDDEN_RENAME_ROOT_ITEM};
    }
    if (type == AUDIT_FOLDER) {
        LOG_ERROR("Attempt to rename item in audit folder detected");
        return {false, FORBIDDEN_RENAME_AUDIT_ITEM};
    }
    {
        StoreSavepoint savepoint(*this, "RenameMailFolder");
        if (!db_.UpdateFolderName(folderId, name)) {
            LOG_ERROR("Folder not rename");
            return {false, SQL_FAILURE_RENAME_ITEM};
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_RENAME_ITEM};
        }
    }
    Publish(FOLDER_RENAMED, std::make_shared<MailFolder>(folderId));
    LOG_DEBUG("Rename folder name: {}", name);
    return {true, NO_ERROR_RENAME_ITEM};
}

MailFolderTypeList DbStorage::GetMailFoldersTypeForCreateFolder()
{
    // CreateMailFolder checks the stored kind of the parent against this list.
    return {INBOX_FOLDER, OUTBOX_FOLDER, DRAFTS_FOLDER, USER_DEFINED_FOLDER};
}

// Gives the kinds of folder that may receive something of kind `key`. A kind without an entry
// gives an empty set, which means that it can't be moved anywhere; for folders this is the case
// with trash and audit.
MailFolderTypeSet DbStorage::GetMoveTargetTypes(MailFolderType key, bool letters, bool fromTrash)
{
    static const std::map<MailFolderType, MailFolderTypeSet> kFolders = {
        {INBOX_FOLDER, {INBOX_FOLDER, USER_DEFINED_FOLDER}},
        {OUTBOX_FOLDER, {OUTBOX_FOLDER, USER_DEFINED_FOLDER}},
        {DRAFTS_FOLDER, {DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {USER_DEFINED_FOLDER, {USER_DEFINED_FOLDER}},
    };
    static const std::map<MailFolderType, MailFolderTypeSet> kLetters = {
        {INBOX_FOLDER, {INBOX_FOLDER, TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {OUTBOX_FOLDER, {OUTBOX_FOLDER, TRASH_FOLDER, USER_DEFINED_FOLDER}},
        {DRAFTS_FOLDER, {TRASH_FOLDER, DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {USER_DEFINED_FOLDER, {TRASH_FOLDER, USER_DEFINED_FOLDER}},
    };
    // Letters taken out of trash go back to their own kind or to user-defined folders. For inbox
    // letters trash is therefore no target here, while in the table above it is.
    static const std::map<MailFolderType, MailFolderTypeSet> kLettersFromTrash = {
        {INBOX_FOLDER, {INBOX_FOLDER, USER_DEFINED_FOLDER}},
        {OUTBOX_FOLDER, {OUTBOX_FOLDER, USER_DEFINED_FOLDER}},
        {DRAFTS_FOLDER, {DRAFTS_FOLDER, USER_DEFINED_FOLDER}},
        {USER_DEFINED_FOLDER, {TRASH_FOLDER, USER_DEFINED_FOLDER}},
    };
    const auto& table = !letters ? kFolders : (fromTrash ? kLettersFromTrash : kLetters);
    auto it = table.find(key);
    return it == table.end() ? MailFolderTypeSet{} : it->second;
}

MailFolderTypeSet DbStorage::GetMailFoldersTypeForMoveFolder(MailFolderType type)
{
    return GetMoveTargetTypes(type, false, false);
}

MailFolderTypeSet DbStorage::GetMailFoldersTypeForMoveLetters(MailFolderType sourceType, const IdList& letterIds)
{
    std::lock_guard guard(lock_);
    // User-defined and trash folders can hold letters of several kinds, so there the letters
    // decide and not the folder. An empty list falls through to the folder's own kind, which for
    // trash has no entry and gives an empty set.
    if ((sourceType == USER_DEFINED_FOLDER || sourceType == TRASH_FOLDER) && !letterIds.empty()) {
        return GetMoveTargetTypes(GetLettersTypeCategory(letterIds), true, sourceType == TRASH_FOLDER);
    }
    return GetMoveTargetTypes(sourceType, true, false);
}

// Finds the one category that a set of letters belongs to, with USER_DEFINED_FOLDER as the answer
// for an empty or mixed set. That answer leads to the entry with the fewest targets outside trash.
MailFolderType DbStorage::GetLettersTypeCategory(const IdList& letterIds)
{
    if (letterIds.empty()) {
        return USER_DEFINED_FOLDER;
    }
    // An id that names no letter makes the set mixed.
    const auto first = db_.GetLetter(letterIds.front(), false);
    if (first.id == 0) {
        return USER_DEFINED_FOLDER;
    }
    // Types outside the known range have no category and count as mixed.
    if (first.type > LETTER_OUTGOING_DRAFT || first.type < 0) {
        return USER_DEFINED_FOLDER;
    }
    for (size_t i = 1; i < letterIds.size(); ++i) {
        const auto other = db_.GetLetter(letterIds[i], false);
        // The types themselves are compared, not their categories, so one letter of a different
        // type is enough to make the set mixed.
        if (other.id == 0 || other.type != first.type) {
            return USER_DEFINED_FOLDER;
        }
    }
    return CategoryOfType(first.type);
}

// Returns 0 when the move is allowed, 1 for identical folders, 2 for an unknown source, 3 for an
// unknown destination and 4 for a forbidden combination. Nothing is changed.
uint32_t DbStorage::GetMoveItemState(uint32_t sourceId, uint32_t destinationId, bool letters, const IdList& letterIds)
{
    std::lock_guard guard(lock_);
    if (sourceId == destinationId) {
        LOG_ERROR("Data is already in destination folder(id={})", destinationId);
        return 1;
    }
    const auto source = GetMailFolder(sourceId, false);
    if (!source) {
        LOG_ERROR("Failed to get mail folder by id: {}", sourceId);
        return 2;
    }
    const auto destination = GetMailFolder(destinationId, false);
    if (!destination) {
        LOG_ERROR("Failed to get mail folder by id: {}", destinationId);
        return 3;
    }
    const MailFolderType sourceType = source->GetType();
    const MailFolderType destinationType = destination->GetType();
    const bool toAudit = destinationType == AUDIT_FOLDER;
    MailFolderType key = sourceType;
    // For a move from trash to audit the key stays TRASH_FOLDER, because the audit branch below
    // tests for exactly that value.
    if (letters && !letterIds.empty() &&
        (sourceType == USER_DEFINED_FOLDER || (sourceType == TRASH_FOLDER && !toAudit))) {
        key = GetLettersTypeCategory(letterIds);
    }
    // Stays empty unless a branch fills it, so a combination without a rule is refused.
    MailFolderTypeSet allowed;
    if (!letters) {
        allowed = GetMoveTargetTypes(key, false, false);
    } else if (toAudit) {
        if (key == TRASH_FOLDER) {
            allowed = {AUDIT_FOLDER};
        }
    } else {
        allowed = GetMoveTargetTypes(key, true, sourceType == TRASH_FOLDER);
    }
    if (allowed.count(destinationType) != 0) {
        return 0;
    }
    LOG_ERROR("Moving from folder(id={}, type={}) to folder(id={}, type={}) is not allowed", sourceId,
              static_cast<int>(sourceType), destinationId, static_cast<int>(destinationType));
    return 4;
}

namespace {

// Expects a state other than 0; MoveMailFolder asks only after a refusal, and 0 would end in the
// default branch.
MoveSideBarItemResult ErrorHandlerMoveItemState(uint32_t state)
{
    switch (state) {
        case 1: return SIDEBAR_ITEM_IS_ALREADY_MOVED;
        case 2: return SOURCE_SIDEBAR_ITEM_IS_NOT_DEFINED;
        case 3: return DESTINATION_SIDEBAR_IS_NOT_DEFINED;
        case 4: return MOVE_SIDEBAR_ITEM_IS_DENIED;
        default: LOG_ERROR("Detected unknown move item state: {}", state); return MOVE_SIDEBAR_ITEM_UNKNOWN_ERROR;
    }
}

} // namespace

// Destination 0 moves the folder to the top level, where it becomes user-defined. Otherwise it
// takes over the destination's kind together with its whole subtree.
MoveMailFolderResult DbStorage::MoveMailFolder(uint32_t sourceId, uint32_t destinationId)
{
    std::lock_guard guard(lock_);
    uint32_t newParent = 0;
    MailFolderType newType = USER_DEFINED_FOLDER;
    if (destinationId != 0) {
        const uint32_t state = GetMoveItemState(sourceId, destinationId, false, {});
        if (state != 0) {
            return {false, ErrorHandlerMoveItemState(state)};
        }
        const auto destination = db_.GetFolder(destinationId);
        if (destination.id == 0) {
            LOG_ERROR("Sql failure to get destination folder(id={})", destinationId);
            return {false, SQL_FAILURE_MOVE_SIDEBAR_ITEM};
        }
        if (destination.type == TRASH_FOLDER || destination.type == AUDIT_FOLDER) {
            LOG_ERROR("Detected an attempt for moving to trash or audit folder(type={})", destination.type);
            return {false, FORBIDDEN_MOVE_TO_TRASH_OR_AUDIT_ITEM};
        }
        // Looks only at how deep the destination lies; the size of what is being moved is limited
        // separately, inside the savepoint.
        if (IsMaxDepthReached(destinationId)) {
            LOG_ERROR("Detected max Supported Depth for a tree");
            return {false, MAX_SUPPORTED_DEPTH_TREE};
        }
        newParent = destinationId;
        newType = static_cast<MailFolderType>(destination.type);
    }
    // Needed even after GetMoveItemState, which is not called for a move to the top level.
    const auto source = sourceId == 0 ? db::DbFolderRow{} : db_.GetFolder(sourceId);
    if (source.id == 0) {
        LOG_ERROR("Sql failure to get source folder(id={})", sourceId);
        return {false, SQL_FAILURE_MOVE_SIDEBAR_ITEM};
    }
    // A folder that already sits under this parent finds its own name there, so moving it to where
    // it is ends as a duplicate.
    if (IsFolderExists(newParent, source.name)) {
        return {false, DUPLICATE_SIDEBAR_ITEM_MOVE};
    }
    if (IsMailFolderPredefined(sourceId, static_cast<MailFolderType>(source.type))) {
        LOG_ERROR("Attempt to move preset root folder detected");
        return {false, FORBIDDEN_MOVE_PREDEFINED_SIDEBAR_ITEM};
    }
    {
        StoreSavepoint savepoint(*this, "MoveMailFolder");
        IdList folders{sourceId};
        CollectSubfolders(sourceId, folders);
        // The list includes the source, so a folder without children counts as 1. The limit is on
        // the number of folders, not on levels.
        if (folders.size() >= kMaxMovedSubtree) {
            LOG_ERROR("Detected max Supported Depth for a tree");
            return {false, MAX_SUPPORTED_DEPTH_TREE};
        }
        // If folder 5 holds 8, putting 5 under 8 would make each the other's ancestor and cut both
        // off from the top level. Destination 0 matches no folder and passes.
        if (std::find(folders.begin(), folders.end(), destinationId) != folders.end()) {
            LOG_ERROR("Failed to move parent to child folder");
            return {false, FORBIDDEN_MOVE_TO_CHILD_SIDEBAR_ITEM};
        }
        if (!db_.UpdateFolderParent(sourceId, newParent)) {
            LOG_ERROR("Failed to update folder parentId={}", newParent);
            return {false, SQL_FAILURE_UPDATE_PARENT_ID};
        }
        // Every folder of the subtree must change its kind with the source: LoadMailFolder finds
        // children by the parent's kind, and one left with the old kind would drop out of the
        // tree.
        for (uint32_t id : folders) {
            if (!db_.UpdateFolderType(id, newType)) {
                LOG_ERROR("Failed to update folder type={}", static_cast<int>(newType));
                return {false, SQL_FAILURE_UPDATE_TYPE};
            }
        }
        if (!savepoint.Commit()) {
            LOG_ERROR("Failed to commit transaction");
            return {false, SQL_COMMIT_FAILURE_MOVE_SIDEBARITEM};
        }
    }
    // The event carries only the id, so a subscriber has to load the folder to learn its new
    // place.
    Publish(FOLDER_MOVED, std::make_shared<MailFolder>(sourceId));
    LOG_DEBUG("Move folder name: {}", source.name);
    return {true, NO_ERROR_MOVE_SIDEBAR_ITEM};
}

} // namespace cv
