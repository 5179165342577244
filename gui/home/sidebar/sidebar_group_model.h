// The entry groups of the sidebar. Each group is a tree model over its
// entries (SidebarItemData) that follows the home page's active page.
#pragma once

#include <QAbstractItemModel>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "home/model/home_parts.h"

namespace cvgui {

enum SidebarRole {
    SidebarTitleRole = Qt::DisplayRole,
    SidebarGlyphRole = Qt::UserRole + 1,
    SidebarUnreadRole,
    SidebarChildrenUnreadRole,
    SidebarIdRole,
    SidebarParentIdRole,
    SidebarTypeRole,
    SidebarActiveRole,
    SidebarSubItemRole,
    SidebarPaddingRole,
};

class SidebarGroupModel : public QAbstractItemModel {
    Q_OBJECT
public:
    SidebarGroupModel(const HomeContext& context, std::optional<QString> title, QObject* parent = nullptr);
    ~SidebarGroupModel() override;

    const std::optional<QString>& title() const { return title_; }
    const QList<SidebarItemData>& items() const { return items_; }
    const HomeContext& context() const { return context_; }

    // Entries = getItemsData(kind of the active page); then notifies.
    void updateItems();
    virtual QList<SidebarItemData> getItemsData(HomePageKind activePageKind) = 0;
    void setActivePage(std::shared_ptr<const HomePageType> page);
    HomePageModel* getHomePageModel() const { return context_.pageModel; }

    // The entry behind an index of this model; null for an invalid one.
    const SidebarItemData* itemAt(const QModelIndex& index) const;
    // The index of the entry with this folder id, at any depth.
    QModelIndex indexOfId(int id) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

signals:
    // After every rebuild of the entries.
    void changed();

private:
    struct Node {
        SidebarItemData data;
        Node* parent = nullptr;
        int row = 0;
        std::vector<std::unique_ptr<Node>> children;
    };
    using Nodes = std::vector<std::unique_ptr<Node>>;

    void onHomePageChanged();
    void applyItems(const QList<SidebarItemData>& items);
    static bool sameShape(const Nodes& nodes, const QList<SidebarItemData>& items);
    static void build(Nodes& nodes, const QList<SidebarItemData>& items, Node* parent);
    void refresh(Nodes& nodes, const QList<SidebarItemData>& items, const QModelIndex& parent);
    const Nodes& childrenOf(const QModelIndex& parent) const;

    HomeContext context_;
    std::optional<QString> title_;
    std::shared_ptr<const HomePageType> lastSeen_;
    QList<SidebarItemData> items_;
    Nodes roots_;
};

// The toggle of the sidebar and "Написать письмо".
class MenuButtonsModel : public SidebarGroupModel {
    Q_OBJECT
public:
    MenuButtonsModel(const HomeContext& context, std::function<void()> switchSidebar, QObject* parent = nullptr);
    QList<SidebarItemData> getItemsData(HomePageKind activePageKind) override;

private:
    std::function<void()> switchSidebar_;
};

// "Адресная книга" and "Сервис" under the title "Сервис".
class ServiceButtonsModel : public SidebarGroupModel {
    Q_OBJECT
public:
    explicit ServiceButtonsModel(const HomeContext& context, QObject* parent = nullptr);
    QList<SidebarItemData> getItemsData(HomePageKind activePageKind) override;
};

// "О программе".
class AppButtonsModel : public SidebarGroupModel {
    Q_OBJECT
public:
    explicit AppButtonsModel(const HomeContext& context, QObject* parent = nullptr);
    QList<SidebarItemData> getItemsData(HomePageKind activePageKind) override;
};

} // namespace cvgui
