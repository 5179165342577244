// The home page's active page, the kinds of pages it shows, and the folder
// operations that travel with a folder entry and its letters page.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "api/mail_folder.h"
#include "letter.pb.h"
#include "mail_folder.pb.h"

namespace cvgui {

struct SidebarItemData;

// Folder operations of one folder entry, plus the folder's name. Every field
// may be empty; every consumer checks before calling.
struct ItemHandlers {
    std::function<corvane_api::CreateItemResult(int parentId, int parentType, const QString& name)> onCreate;
    std::function<corvane_api::RemoveItemResult(int folderId)> onDelete;
    std::function<corvane_api::ClearItemResult(int folderId)> onClear;
    std::function<corvane_api::RenameItemResult(int folderId, const QString& name)> onRename;
    std::function<corvane_api::MoveItemResult(int letterId, int folderId)> onMove;
    std::function<corvane_api::MoveItemResult(int sourceFolderId, int destinationFolderId)> onMoveAllItems;
    std::function<corvane_api::MoveItemResult(const QList<int>& letterIds, int destinationFolderId)>
        onMoveSelectedItems;
    std::function<corvane_api::MoveSideBarItemResult(int sourceFolderId, int destinationFolderId)> onMoveSideBarItem;
    std::function<QList<SidebarItemData>(std::optional<int> filterId)> onGetItems;
    std::function<void(bool isDragFeedback, std::optional<bool> state)> onUpdate;
    QString folderName;
};

enum class HomePageKind { None, Letters, About, AddressBook, Service };

class HomePageType {
public:
    virtual ~HomePageType() = default;
    virtual HomePageKind kind() const = 0;
};

class LettersPageType : public HomePageType {
public:
    LettersPageType(MailFolder folder, std::shared_ptr<ItemHandlers> handlers, bool dropAllowed = false)
        : folder(std::move(folder)), itemHandlers(std::move(handlers)), dropAllowed(dropAllowed)
    {
    }
    HomePageKind kind() const override { return HomePageKind::Letters; }

    MailFolder folder;
    std::shared_ptr<ItemHandlers> itemHandlers;
    // Drag feedback of the list: whether dropping shows as allowed.
    bool dropAllowed = false;
};

class AboutPageType : public HomePageType {
public:
    HomePageKind kind() const override { return HomePageKind::About; }
};

class AddressBookPageType : public HomePageType {
public:
    HomePageKind kind() const override { return HomePageKind::AddressBook; }
};

class ServicePageType : public HomePageType {
public:
    HomePageKind kind() const override { return HomePageKind::Service; }
};

HomePageKind kindOf(const std::shared_ptr<const HomePageType>& page);

// One sidebar entry; made anew each time a group rebuilds its entries.
struct SidebarItemData {
    QString title;           // empty for an icon-only entry
    std::optional<int> icon; // glyph code point
    std::optional<int> unreadCount;
    QList<SidebarItemData> children;
    bool isSubItem = false;
    bool isActive = false;
    std::function<void()> onPressed; // empty for a group title
    std::shared_ptr<ItemHandlers> itemHandlers;
    std::optional<HomePageKind> pageType;
    std::optional<double> padding;
    std::optional<int> id;
    std::optional<int> parentId;
    std::optional<int> type;
    std::optional<int> childrenUnreadCount;
};

// Holds the page the home area shows; set by the sidebar's models. Setting
// notifies even when the same page is set again.
class HomePageModel : public QObject {
    Q_OBJECT
public:
    explicit HomePageModel(QObject* parent = nullptr) : QObject(parent) {}

    std::shared_ptr<const HomePageType> activeHomePage() const { return active_; }
    void setActiveHomePage(std::shared_ptr<const HomePageType> page);
    // Feedback for letters dragged from the letters page over the sidebar,
    // passed on without opening the page again (that would reload the list
    // in the middle of the drag).
    void setLetterDragFeedback(bool isDragFeedback, bool allowed) { emit letterDragFeedback(isDragFeedback, allowed); }

signals:
    void changed();
    // isDragFeedback true: letters hover a folder entry and a drop there is
    // `allowed` or not; false: the drag state is cleared.
    void letterDragFeedback(bool isDragFeedback, bool allowed);

private:
    std::shared_ptr<const HomePageType> active_;
};

} // namespace cvgui
