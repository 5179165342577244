#include "home/sidebar/sidebar_group_model.h"

#include <QSet>

#include "theme/glyphs.h"
#include "tools/log.h"

namespace cvgui {
namespace {

QVariant optionalValue(const std::optional<int>& value)
{
    return value ? QVariant(*value) : QVariant();
}

} // namespace

SidebarGroupModel::SidebarGroupModel(const HomeContext& context, std::optional<QString> title, QObject* parent)
    : QAbstractItemModel(parent), context_(context), title_(std::move(title))
{
    if (context_.pageModel) {
        connect(context_.pageModel, &HomePageModel::changed, this, &SidebarGroupModel::onHomePageChanged);
        lastSeen_ = context_.pageModel->activeHomePage();
    }
}

SidebarGroupModel::~SidebarGroupModel() = default;

void SidebarGroupModel::updateItems()
{
    const HomePageKind kind = context_.pageModel ? kindOf(context_.pageModel->activeHomePage()) : HomePageKind::None;
    applyItems(getItemsData(kind));
    emit changed();
}

void SidebarGroupModel::setActivePage(std::shared_ptr<const HomePageType> page)
{
    if (context_.pageModel) context_.pageModel->setActiveHomePage(std::move(page));
}

void SidebarGroupModel::onHomePageChanged()
{
    const std::shared_ptr<const HomePageType> page = context_.pageModel->activeHomePage();
    if (page == lastSeen_) return;
    QSet<HomePageKind> kinds;
    for (const SidebarItemData& item : items_) {
        if (item.pageType) kinds.insert(*item.pageType);
    }
    const bool refresh = kinds.contains(kindOf(page)) || kinds.contains(kindOf(lastSeen_));
    lastSeen_ = page;
    if (refresh) updateItems();
}

bool SidebarGroupModel::sameShape(const Nodes& nodes, const QList<SidebarItemData>& items)
{
    if (nodes.size() != static_cast<std::size_t>(items.size())) return false;
    for (int i = 0; i < items.size(); ++i) {
        if (nodes[i]->data.id != items[i].id) return false;
        if (!sameShape(nodes[i]->children, items[i].children)) return false;
    }
    return true;
}

void SidebarGroupModel::build(Nodes& nodes, const QList<SidebarItemData>& items, Node* parent)
{
    nodes.clear();
    for (int i = 0; i < items.size(); ++i) {
        auto node = std::make_unique<Node>();
        node->data = items[i];
        node->parent = parent;
        node->row = i;
        build(node->children, items[i].children, node.get());
        nodes.push_back(std::move(node));
    }
}

void SidebarGroupModel::refresh(Nodes& nodes, const QList<SidebarItemData>& items, const QModelIndex& parent)
{
    for (int i = 0; i < items.size(); ++i) {
        nodes[i]->data = items[i];
        refresh(nodes[i]->children, items[i].children, index(i, 0, parent));
    }
    if (!items.isEmpty()) emit dataChanged(index(0, 0, parent), index(items.size() - 1, 0, parent));
}

void SidebarGroupModel::applyItems(const QList<SidebarItemData>& items)
{
    items_ = items;
    if (sameShape(roots_, items)) {
        // Same folders in the same places: the rows change in place.
        refresh(roots_, items, {});
        return;
    }
    beginResetModel();
    build(roots_, items, nullptr);
    endResetModel();
}

const SidebarGroupModel::Nodes& SidebarGroupModel::childrenOf(const QModelIndex& parent) const
{
    if (!parent.isValid()) return roots_;
    return static_cast<Node*>(parent.internalPointer())->children;
}

QModelIndex SidebarGroupModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0) return {};
    const Nodes& nodes = childrenOf(parent);
    if (static_cast<std::size_t>(row) >= nodes.size()) return {};
    return createIndex(row, 0, nodes[row].get());
}

QModelIndex SidebarGroupModel::parent(const QModelIndex& child) const
{
    if (!child.isValid()) return {};
    const Node* node = static_cast<Node*>(child.internalPointer());
    if (!node->parent) return {};
    return createIndex(node->parent->row, 0, node->parent);
}

int SidebarGroupModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0) return 0;
    return static_cast<int>(childrenOf(parent).size());
}

int SidebarGroupModel::columnCount(const QModelIndex&) const
{
    return 1;
}

const SidebarItemData* SidebarGroupModel::itemAt(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this) return nullptr;
    return &static_cast<Node*>(index.internalPointer())->data;
}

QModelIndex SidebarGroupModel::indexOfId(int id) const
{
    std::function<QModelIndex(const QModelIndex&)> find = [&](const QModelIndex& parent) -> QModelIndex {
        for (int row = 0; row < rowCount(parent); ++row) {
            const QModelIndex at = index(row, 0, parent);
            if (itemAt(at)->id == id) return at;
            if (const QModelIndex below = find(at); below.isValid()) return below;
        }
        return {};
    };
    return find({});
}

QVariant SidebarGroupModel::data(const QModelIndex& index, int role) const
{
    const SidebarItemData* item = itemAt(index);
    if (!item) return {};
    switch (role) {
        case SidebarTitleRole: return item->title;
        case Qt::AccessibleTextRole: return item->title;
        case SidebarGlyphRole: return optionalValue(item->icon);
        case SidebarUnreadRole: return optionalValue(item->unreadCount);
        case SidebarChildrenUnreadRole: return optionalValue(item->childrenUnreadCount);
        case SidebarIdRole: return optionalValue(item->id);
        case SidebarParentIdRole: return optionalValue(item->parentId);
        case SidebarTypeRole: return optionalValue(item->type);
        case SidebarActiveRole: return item->isActive;
        case SidebarSubItemRole: return item->isSubItem;
        case SidebarPaddingRole: return item->padding ? QVariant(*item->padding) : QVariant();
        default: return {};
    }
}

QHash<int, QByteArray> SidebarGroupModel::roleNames() const
{
    return {{SidebarTitleRole, "title"},
            {SidebarGlyphRole, "glyph"},
            {SidebarUnreadRole, "unreadCount"},
            {SidebarChildrenUnreadRole, "childrenUnreadCount"},
            {SidebarIdRole, "id"},
            {SidebarParentIdRole, "parentId"},
            {SidebarTypeRole, "type"},
            {SidebarActiveRole, "isActive"},
            {SidebarSubItemRole, "isSubItem"},
            {SidebarPaddingRole, "padding"}};
}

MenuButtonsModel::MenuButtonsModel(const HomeContext& context, std::function<void()> switchSidebar, QObject* parent)
    : SidebarGroupModel(context, std::nullopt, parent), switchSidebar_(std::move(switchSidebar))
{
    updateItems();
}

QList<SidebarItemData> MenuButtonsModel::getItemsData(HomePageKind)
{
    SidebarItemData toggle;
    toggle.icon = Glyph::kAppMenu;
    toggle.onPressed = [this] {
        Log::getByClassName(QStringLiteral("MenuButtonsModel")).debug(QStringLiteral("[USER] App menu pressed"));
        if (switchSidebar_) switchSidebar_();
    };
    SidebarItemData newLetter;
    newLetter.title = QStringLiteral("Написать письмо");
    newLetter.icon = Glyph::kNewLetter;
    newLetter.onPressed = [this] {
        const Logger log = Log::getByClassName(QStringLiteral("MenuButtonsModel"));
        log.debug(QStringLiteral("[USER] New letter pressed"));
        if (const LetterEditorOpener opener = HomePageParts::letterEditorOpener()) {
            opener(context(), std::nullopt);
        } else {
            log.info(QStringLiteral("New letter editor is not available"));
        }
    };
    return {toggle, newLetter};
}

ServiceButtonsModel::ServiceButtonsModel(const HomeContext& context, QObject* parent)
    : SidebarGroupModel(context, QStringLiteral("Сервис"), parent)
{
    updateItems();
}

QList<SidebarItemData> ServiceButtonsModel::getItemsData(HomePageKind)
{
    SidebarItemData addressBook;
    addressBook.title = QStringLiteral("Адресная книга");
    addressBook.icon = Glyph::kAddressBook;
    addressBook.onPressed = [this] { setActivePage(std::make_shared<AddressBookPageType>()); };
    SidebarItemData service;
    service.title = QStringLiteral("Сервис");
    service.icon = Glyph::kService;
    service.onPressed = [this] { setActivePage(std::make_shared<ServicePageType>()); };
    return {addressBook, service};
}

AppButtonsModel::AppButtonsModel(const HomeContext& context, QObject* parent)
    : SidebarGroupModel(context, std::nullopt, parent)
{
    updateItems();
}

QList<SidebarItemData> AppButtonsModel::getItemsData(HomePageKind activePageKind)
{
    SidebarItemData about;
    about.title = QStringLiteral("О программе");
    about.icon = Glyph::kAbout;
    about.isActive = activePageKind == HomePageKind::About;
    about.pageType = HomePageKind::About;
    about.onPressed = [this] { setActivePage(std::make_shared<AboutPageType>()); };
    return {about};
}

} // namespace cvgui
