// Extension points of the home page: the sidebar and the page of each kind
// are made by factories that their folders register at start-up, so the home
// page does not depend on the screens it shows.
#pragma once

#include <QWidget>

#include <functional>

#include "home/model/home_page_model.h"
#include "home/model/route.h"

namespace cvgui {

// What the home page hands to the controls inside it.
struct HomeContext {
    HomePageModel* pageModel = nullptr;
    ChangeWindow changeWindow;
    QWidget* mainWindow = nullptr; // parent of dialog windows
};

// The sidebar as the home page sees it: its width limits follow `expanded`.
class HomeSidebar : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    virtual bool expanded() const = 0;

signals:
    void expandedChanged(bool expanded);
};

using SidebarFactory = std::function<HomeSidebar*(const HomeContext&, QWidget* parent)>;
using HomePageFactory = std::function<QWidget*(const HomeContext&, QWidget* parent)>;

class HomePageParts {
public:
    static void setSidebarFactory(SidebarFactory factory);
    static void setPageFactory(HomePageKind kind, HomePageFactory factory);
    static void clear();

    // Empty when nothing is registered; the home page then shows its own stand-in.
    static SidebarFactory sidebarFactory();
    static HomePageFactory pageFactory(HomePageKind kind);
};

} // namespace cvgui
