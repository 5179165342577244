// The sidebar-wide state: expanded or collapsed, and the feedback of a
// folder being dragged.
#pragma once

#include <QObject>

namespace cvgui {

struct SidebarItemData;

enum class DraggableStateSideBarItem { Allow, Deny };

class SidebarModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    bool expanded() const { return expanded_; }
    void switchSidebar();

    // Feeds the folder-drag state; the drag image shows the last one.
    void switchToAllowedSideBarItemState(bool allowed);
    // Deny until the first state of a drag arrives.
    DraggableStateSideBarItem draggableState() const { return draggableState_; }

    // A folder drag of ours is running: entries are not rebuilt meanwhile.
    bool isDragging() const { return dragging_; }
    void setDragging(bool dragging);

    // The entries of the direct sub-folders of id below entry.
    static QList<SidebarItemData> getChildren(const SidebarItemData& entry, int id);

signals:
    void changed();
    void draggableStateChanged(DraggableStateSideBarItem state);
    void draggingChanged(bool dragging);

private:
    bool expanded_ = true;
    bool dragging_ = false;
    DraggableStateSideBarItem draggableState_ = DraggableStateSideBarItem::Deny;
};

} // namespace cvgui
