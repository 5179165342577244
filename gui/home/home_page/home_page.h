// The main working window: the status bar over the sidebar beside the active
// page. The sidebar and the pages come from HomePageParts; what is not
// registered yet shows a plain stand-in.
#pragma once

#include <QWidget>

#include "home/home_page/home_page_status_model.h"
#include "home/model/home_parts.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace cvgui {

class SplitView;

// Full width in red while the service reports a problem or a new version is
// there; takes no space otherwise. Rebuilt only when the entry changes.
class StatusBar : public QWidget {
    Q_OBJECT
public:
    explicit StatusBar(HomePageStatusModel* model, QWidget* parent = nullptr);

    QLabel* messageLabel() const { return label_; }
    QPushButton* restartButton() const { return restart_; }
    // How many times the bar was built (for the "only on change" rule).
    int builds() const { return builds_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();

    HomePageStatusModel* model_;
    StatusMessage::Kind shown_;
    QLabel* label_;
    QPushButton* restart_;
    int builds_ = 0;
};

// The sidebar until the real one is registered: the about and address-book entries.
class SidebarStandIn : public HomeSidebar {
    Q_OBJECT
public:
    SidebarStandIn(const HomeContext& context, QWidget* parent = nullptr);
    bool expanded() const override { return true; }
};

class HomePage : public QWidget {
    Q_OBJECT
public:
    static constexpr double kSidebarShare = 0.2;
    static constexpr double kExpandedMinWidth = 256;
    static constexpr double kCollapsedMaxWidth = 52;

    explicit HomePage(ChangeWindow changeWindow, QWidget* parent = nullptr);

    HomePageModel* pageModel() const { return pageModel_; }
    HomePageStatusModel* statusModel() const { return statusModel_; }
    StatusBar* statusBar() const { return statusBar_; }
    HomeSidebar* sidebar() const { return sidebar_; }
    SplitView* splitView() const { return split_; }
    // The page of the active kind (the empty area when none is active).
    QWidget* activePage() const { return page_; }
    HomePageKind activeKind() const { return kind_; }
    const HomeContext& context() const { return context_; }

private:
    void showActivePage();
    void applySidebarLimits();

    HomeContext context_;
    HomePageModel* pageModel_;
    HomePageStatusModel* statusModel_;
    StatusBar* statusBar_;
    HomeSidebar* sidebar_ = nullptr;
    SplitView* split_ = nullptr;
    QWidget* pageHost_;
    QVBoxLayout* pageLayout_;
    QWidget* page_ = nullptr;
    HomePageKind kind_ = HomePageKind::None;
};

} // namespace cvgui
