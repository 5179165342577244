/*
 * Carries contacts and the folder tree from the old store to the new one. The contact stage merges
 * both contact lists and hands the result to the output in one call. The folder stage walks the
 * input tree from the top, reuses or creates the matching output folders, and records in the
 * shared context which old folder id became which new one and which folders are skipped. The
 * letter stage relies on those two records to place its letters, so it has to run after the folder
 * stage.
 */
#include <map>
#include <set>

#include "core/logger.h"
#include "migration/migration_stages.h"

namespace cv {

namespace {

// Serves twice: in the table it marks a subtree to skip, and as the type of the made-up parent it
// marks the top level of the walk.
constexpr int kPlaceholderType = -1;
constexpr uint32_t kOldRootType = 1;
constexpr uint32_t kOldImportType = 11;

// Old types of top-level folders: a predefined root of the store, or -1 for the skipped subtree.
const std::map<uint32_t, int>& OldFolderTypes()
{
    static const std::map<uint32_t, int> table{
        {2, corvane_api::INBOX_FOLDER}, {3, corvane_api::OUTBOX_FOLDER}, {4, corvane_api::TRASH_FOLDER},
        {5, corvane_api::AUDIT_FOLDER}, {6, corvane_api::DRAFTS_FOLDER}, {kOldImportType, kPlaceholderType},
    };
    return table;
}

// Text of blanks alone gives an empty string. For two spaces, "Work" and a tab, first is 2 and
// last is 5, so 4 characters are kept.
std::string Trim(const std::string& text)
{
    static constexpr const char* kBlanks = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) {
        return {};
    }
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

} // namespace

MigrationResult ContactMigrationStage::Migrate(StoragePtr input, StoragePtr output)
{
    const ContactPtr self = context_->self_contact;
    if (!self) {
        LOG_ERROR("Own node contact is unknown: the VPN library reported no own node.");
        return corvane_api::CONTACT_MIGRATION_FAILED;
    }
    // Starts from the output's own contacts, so the list given to SyncContacts holds them as well
    // as the additions.
    ContactList contacts = output->GetContacts();
    std::set<uint32_t> known;
    for (const auto& contact : contacts) {
        known.insert(contact->GetId());
    }
    for (const auto& contact : input->GetContacts()) {
        if (IsCancelled()) {
            return corvane_api::MIGRATION_CANCELLED;
        }
        // The output's record wins over an input contact with the same id. The own node is passed
        // over too, so that it is never marked as removed.
        if (known.count(contact->GetId()) != 0 || contact->GetId() == self->GetId()) {
            continue;
        }
        contact->SetRemoved(true);
        // An input that names one node twice must not make the store refuse the list.
        known.insert(contact->GetId());
        contacts.push_back(contact);
        LOG_INFO("Obsolete contact #{:x} '{}' added.", contact->GetId(), contact->GetName());
    }
    // The loop never adds the own id to known, so it is found here only if the output already had
    // that contact.
    if (known.count(self->GetId()) == 0) {
        contacts.push_back(std::make_shared<Contact>(self->GetId(), self->GetName()));
        LOG_INFO("Self node contact #{:x} '{}' added.", self->GetId(), self->GetName());
    }
    if (!output->SyncContacts(contacts)) {
        return corvane_api::CONTACT_MIGRATION_FAILED;
    }
    return corvane_api::MIGRATION_SUCCESS;
}

MigrationResult FolderMigrationStage::Migrate(StoragePtr input, StoragePtr output)
{
    MailFolderList roots = input->GetMailFolders();
    // A single root of the old root type is only a container: its children become the top level
    // and it gets no folder of its own.
    if (roots.size() == 1 && static_cast<uint32_t>(roots.front()->GetType()) == kOldRootType) {
        roots = roots.front()->GetChildren();
    }
    const auto placeholder = std::make_shared<MailFolder>(0, static_cast<MailFolderType>(kPlaceholderType), "");
    return MigrateFoldersRecursively(roots, placeholder, output);
}

// Depth first, parent before children, because a child is created under the output folder of its
// parent. The first result other than success ends the whole walk; folders created up to then
// stay.
MigrationResult FolderMigrationStage::MigrateFoldersRecursively(const MailFolderList& folders,
                                                                const MailFolderPtr& parent, const StoragePtr& output)
{
    for (const auto& folder : folders) {
        if (IsCancelled()) {
            return corvane_api::MIGRATION_CANCELLED;
        }
        MailFolderPtr out;
        const auto& types = OldFolderTypes();
        const auto known = types.find(static_cast<uint32_t>(folder->GetType()));
        // Old types count only directly under the placeholder. A top-level folder of type 5 goes
        // to the audit root, while a folder of type 5 deeper down is created as an ordinary one by
        // name.
        if (static_cast<int>(parent->GetType()) == kPlaceholderType && known != types.end()) {
            if (known->second == kPlaceholderType) {
                RegisterSkippedFoldersRecursively(folder);
                continue;
            }
            const auto type = static_cast<MailFolderType>(known->second);
            // An existing predefined folder is reused, and one is created only when the lookup
            // finds none.
            out = output->GetMailFolder(output->GetRootMailFolderId(type), false);
            if (!out) {
                auto [created, code] = output->CreatePredefinedMailFolder(type);
                out = created;
                if (!out) {
                    LOG_ERROR("Failed to create predefined mail folder of type {}, result code: {}.",
                              static_cast<int>(type), static_cast<int>(code));
                    return corvane_api::FOLDER_MIGRATION_FAILED;
                }
            }
        } else {
            // The store refuses untrimmed names; the old edition kept them as typed.
            const std::string name = Trim(folder->GetName());
            auto [created, code] = output->CreateMailFolder(parent, name);
            out = created;
            if (!out) {
                LOG_ERROR("Failed to create mail folder {}, result code: {}.", name, static_cast<int>(code));
                return corvane_api::FOLDER_MIGRATION_FAILED;
            }
        }
        // LetterMigrationStage looks up each letter's folder here; a folder that is neither mapped
        // nor registered as skipped makes it abort with CAN_NOT_DETECT_MAIL_FOLDER.
        context_->folder_map[folder->GetId()] = out->GetId();
        LOG_INFO("Input mail folder #{} '{}' mapped to output mail folder #{} '{}'.", folder->GetId(),
                 folder->GetName(), out->GetId(), out->GetName());
        const MigrationResult result = MigrateFoldersRecursively(folder->GetChildren(), out, output);
        if (result != corvane_api::MIGRATION_SUCCESS) {
            return result;
        }
    }
    return corvane_api::MIGRATION_SUCCESS;
}

// Descendants are registered one by one because a letter is checked by the id of its own folder,
// not by that folder's parents.
void FolderMigrationStage::RegisterSkippedFoldersRecursively(const MailFolderPtr& folder)
{
    context_->skipped_folders.insert(folder->GetId());
    LOG_INFO("Letters from input mail folder #{} '{}' will be skipped.", folder->GetId(), folder->GetName());
    for (const auto& child : folder->GetChildren()) {
        RegisterSkippedFoldersRecursively(child);
    }
}

} // namespace cv
