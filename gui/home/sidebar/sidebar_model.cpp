#include "home/sidebar/sidebar_model.h"

#include "home/model/home_page_model.h"

namespace cvgui {

void SidebarModel::switchSidebar()
{
    expanded_ = !expanded_;
    emit changed();
}

void SidebarModel::switchToAllowedSideBarItemState(bool allowed)
{
    draggableState_ = allowed ? DraggableStateSideBarItem::Allow : DraggableStateSideBarItem::Deny;
    emit draggableStateChanged(draggableState_);
}

void SidebarModel::setDragging(bool dragging)
{
    if (dragging_ == dragging) return;
    dragging_ = dragging;
    if (dragging) draggableState_ = DraggableStateSideBarItem::Deny;
    emit draggingChanged(dragging);
}

QList<SidebarItemData> SidebarModel::getChildren(const SidebarItemData& entry, int id)
{
    QList<SidebarItemData> found;
    for (const SidebarItemData& child : entry.children) {
        if (child.parentId == id) {
            found.append(child);
        } else {
            found.append(getChildren(child, id));
        }
    }
    return found;
}

} // namespace cvgui
