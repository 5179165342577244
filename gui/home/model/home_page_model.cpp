/*
 * Stores the active home page, signals each time it is set, and maps a null page to None.
 */
#include "home/model/home_page_model.h"

namespace cvgui {

HomePageKind kindOf(const std::shared_ptr<const HomePageType>& page)
{
    return page ? page->kind() : HomePageKind::None;
}

void HomePageModel::setActiveHomePage(std::shared_ptr<const HomePageType> page)
{
    active_ = std::move(page);
    emit changed();
}

} // namespace cvgui
