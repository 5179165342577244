// The folder group "Письма": the service's folder tree in rank order with
// unread counts, the folder operations handed out with every folder entry,
// and the reactions to the service's folder events.
#pragma once

#include <QHash>
#include <QPointer>

#include "api.pb.h"
#include "api/mail_folder.h"
#include "home/sidebar/sidebar_group_model.h"

namespace cvgui {

// Order of the top-level folders by type.
int folderTypeRank(int type);
// Glyph of a folder type.
int mailFolderIcon(int type);

enum class StatusClass { Good, Warning, Error, Unknown };
StatusClass statusClass(int status);

class MailFoldersModel : public SidebarGroupModel {
    Q_OBJECT
public:
    explicit MailFoldersModel(const HomeContext& context, QObject* parent = nullptr);
    ~MailFoldersModel() override;

    QList<SidebarItemData> getItemsData(HomePageKind activePageKind) override;

    const QList<MailFolder>& folders() const { return folders_; }
    const std::optional<MailFolder>& pressedFolder() const { return pressedFolder_; }
    corvane_api::CorvaneStatus lastStatus() const { return lastStatus_; }

    // A new record with every operation bound to this model. The operations
    // answer the failure value once the model is gone.
    std::shared_ptr<ItemHandlers> folderHandler(const QString& folderName);

    // Opens the letters page of the folder.
    void pressFolder(const MailFolder& folder);

    // The bound operations.
    corvane_api::CreateItemResult createUserMailFolder(int parentId, int parentType, const QString& name);
    corvane_api::RemoveItemResult deleteUserMailFolder(int folderId);
    corvane_api::ClearItemResult clearUserMailFolder(int folderId);
    corvane_api::RenameItemResult renameMailFolder(int folderId, const QString& name);
    corvane_api::MoveItemResult moveLetterToMailFolder(int letterId, int folderId);
    corvane_api::MoveItemResult moveAllLettersToMailFolder(int sourceId, int destinationId);
    corvane_api::MoveItemResult moveSelectedLettersToMailFolder(const QList<int>& letterIds, int destinationId);
    corvane_api::MoveSideBarItemResult moveMailFolder(int sourceId, int destinationId);
    // The tree for the dialogs, without reading the folders again; the
    // sub-folder filterId and its subtree are left out.
    QList<SidebarItemData> getMailFolders(std::optional<int> filterId);
    // Letter-drag feedback: a signal to whoever shows the dragged letters;
    // the letters page is not opened again.
    void updateMailFolder(bool isDragFeedback, std::optional<bool> state);

    void onApiEvent(int eventType, int value);

signals:
    // While letters hover a folder entry: whether a drop is allowed there;
    // isDragFeedback false clears the state.
    void letterDragFeedback(bool isDragFeedback, bool allowed);

private:
    void updateFolders();
    SidebarItemData convertMailFolderToItemData(const MailFolder& folder, bool active,
                                                std::optional<int> filteredFolderId);
    std::optional<SidebarItemData> getChildFolder(const MailFolder& folder, double indent, int parentId, bool active,
                                                  std::optional<int> filteredFolderId);
    void setUnreadLettersInFolder(int folderId, int type);
    void openPressedFolder();

    QList<MailFolder> folders_;
    QHash<int, int> unreadLetters_;
    std::optional<MailFolder> pressedFolder_;
    corvane_api::CorvaneStatus lastStatus_ = corvane_api::TYPE_UNKNOWN_;
};

} // namespace cvgui
