// The left pane of the home page: the menu buttons, the folder group
// "Письма", the group "Сервис" and "О программе"; expanded (256 pixels) or
// collapsed (52 pixels).
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QSet>

#include "home/model/home_parts.h"
#include "home/sidebar/mail_folders_model.h"
#include "home/sidebar/sidebar_item_handler.h"
#include "home/sidebar/sidebar_model.h"

class QDrag;
class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace cvgui {

class IconButton;
class Sidebar;
class SidebarGroupWidget;

inline constexpr int kSidebarExpandedWidth = 256;
inline constexpr int kSidebarCollapsedWidth = 52;

// The counter of an entry: its label and width, or nothing when not drawn.
struct SidebarBadge {
    QString label;
    int width = 0;
};
std::optional<SidebarBadge> sidebarBadge(std::optional<int> unreadCount, std::optional<int> childrenUnreadCount);

// The image of a dragged folder with the allow or deny glyph.
QPixmap folderDragImage(const QString& folderName, DraggableStateSideBarItem state);

// One entry: a flat button; expanded it is a drop target with the folder
// menu, and the active user folder can be dragged.
class SidebarItemWidget : public QAbstractButton {
    Q_OBJECT
public:
    SidebarItemWidget(const SidebarItemData& item, bool expanded, bool childrenOpen, SidebarGroupWidget* group);

    const SidebarItemData& item() const { return item_; }
    // New values for the same entry.
    void setItem(const SidebarItemData& item);
    bool isDraggable() const { return draggable_; }
    bool childrenOpen() const { return childrenOpen_; }
    IconButton* arrow() const { return arrow_; }
    QLabel* badge() const { return badge_; }
    QLabel* titleLabel() const { return title_; }
    // Whether letters or a folder hovering now may be dropped (asked once on entering).
    std::optional<bool> hoverAnswer() const { return hoverAnswer_; }
    // The collapsed form's dot: the entry's own letters are unread.
    bool hasDot() const { return !expanded_ && item_.unreadCount.value_or(0) != 0; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void buildExpanded();
    void refresh();
    void startDrag();
    SideBarItemHandler makeHandler() const;

    SidebarItemData item_;
    bool expanded_;
    bool childrenOpen_;
    bool draggable_ = false;
    SidebarGroupWidget* group_;
    QLabel* glyph_ = nullptr;
    QLabel* title_ = nullptr;
    IconButton* arrow_ = nullptr;
    QLabel* badge_ = nullptr;
    QPoint pressPos_;
    std::optional<bool> hoverAnswer_;
    bool hoverIsFolder_ = false;
};

// The control of one group: its title and entries, sub-folders level by level.
class SidebarGroupWidget : public QWidget {
    Q_OBJECT
public:
    SidebarGroupWidget(SidebarGroupModel* model, SidebarModel* sidebarModel, Sidebar* sidebar, bool menuGroup);

    SidebarGroupModel* model() const { return model_; }
    SidebarModel* sidebarModel() const { return sidebarModel_; }
    Sidebar* sidebar() const { return sidebar_; }
    QLabel* titleLabel() const { return title_; }
    // The entry control of a folder id, or null when it is not shown.
    SidebarItemWidget* folderWidget(int id) const;
    QList<SidebarItemWidget*> itemWidgets() const { return widgets_; }
    bool isOpen(int id) const { return open_.contains(id); }
    void toggleOpen(int id);

private:
    void rebuild();
    void refreshInPlace();
    void addItems(QBoxLayout* layout, const QList<SidebarItemData>& items);

    SidebarGroupModel* model_;
    SidebarModel* sidebarModel_;
    Sidebar* sidebar_;
    bool menuGroup_;
    QVBoxLayout* column_;
    QLabel* title_ = nullptr;
    QList<SidebarItemWidget*> widgets_;
    QSet<int> open_;
    bool reset_ = true;
    bool rebuildPending_ = false;
};

class Sidebar : public HomeSidebar {
    Q_OBJECT
public:
    Sidebar(const HomeContext& context, QWidget* parent = nullptr);
    ~Sidebar() override;

    bool expanded() const override;
    const HomeContext& context() const { return context_; }
    SidebarModel* sidebarModel() const { return sidebarModel_; }
    MenuButtonsModel* menuButtonsModel() const { return menuButtons_; }
    MailFoldersModel* mailFoldersModel() const { return mailFolders_; }
    ServiceButtonsModel* serviceButtonsModel() const { return serviceButtons_; }
    AppButtonsModel* appButtonsModel() const { return appButtons_; }
    SidebarGroupWidget* menuGroup() const { return menuGroup_; }
    SidebarGroupWidget* folderGroup() const { return folderGroup_; }
    SidebarGroupWidget* serviceGroup() const { return serviceGroup_; }
    SidebarGroupWidget* appGroup() const { return appGroup_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void applyWidth();

    HomeContext context_;
    SidebarModel* sidebarModel_;
    MenuButtonsModel* menuButtons_;
    MailFoldersModel* mailFolders_;
    ServiceButtonsModel* serviceButtons_;
    AppButtonsModel* appButtons_;
    SidebarGroupWidget* menuGroup_;
    SidebarGroupWidget* folderGroup_;
    SidebarGroupWidget* serviceGroup_;
    SidebarGroupWidget* appGroup_;
};

// Makes the home page build this sidebar.
void registerSidebar();

} // namespace cvgui
