#include "home/sidebar/sidebar.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QBoxLayout>
#include <QDrag>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>

#include "home/model/drag_mime.h"
#include "theme/glyphs.h"
#include "tools/log.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

constexpr QRgb kSidebarBackground = 0xFF434D61;
constexpr QRgb kActiveBackground = 0xFF606979;
constexpr QRgb kDimWhite = 0x61FFFFFF; // white at 38 %
constexpr QRgb kDragGlyph = 0xFF37373B;
constexpr int kItemHeight = 36;

QFont pixelFont(int size)
{
    QFont font = Theme::font(TextStyle::Body);
    font.setPixelSize(size);
    return font;
}

QString badgeNumber(int n)
{
    return n > 99 ? QStringLiteral("99+") : QString::number(n);
}

QString entryName(const SidebarItemData& item)
{
    if (item.id) return QStringLiteral("sidebarFolder_%1").arg(*item.id);
    switch (item.icon.value_or(0)) {
        case Glyph::kAppMenu: return QStringLiteral("sidebarToggle");
        case Glyph::kNewLetter: return QStringLiteral("sidebarNewLetter");
        case Glyph::kAddressBook: return QStringLiteral("sidebarAddressBook");
        case Glyph::kService: return QStringLiteral("sidebarService");
        case Glyph::kAbout: return QStringLiteral("sidebarAbout");
        default: return QStringLiteral("sidebarEntry");
    }
}

QString accessibleNameOf(const SidebarItemData& item)
{
    if (!item.title.isEmpty()) return item.title;
    if (item.icon == Glyph::kAppMenu) return QStringLiteral("Свернуть или развернуть боковую панель");
    return QStringLiteral("Пункт боковой панели");
}

bool isDraggableEntry(const SidebarItemData& item)
{
    return !item.title.isEmpty() && item.isActive &&
           (item.parentId.has_value() || item.type == corvane_api::USER_DEFINED_FOLDER);
}

// A label that shortens its text with an ellipsis instead of growing.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(const QString& text) : full_(text)
    {
        setTextFormat(Qt::PlainText);
        setMinimumWidth(1);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        QLabel::setText(text);
    }
    void setFullText(const QString& text)
    {
        full_ = text;
        elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide()
    {
        const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, qMax(0, contentsRect().width()));
        if (shown != text()) QLabel::setText(shown);
    }
    QString full_;
};

} // namespace

std::optional<SidebarBadge> sidebarBadge(std::optional<int> unreadCount, std::optional<int> childrenUnreadCount)
{
    if (!unreadCount && !childrenUnreadCount) return std::nullopt;
    const int a = unreadCount.value_or(0);
    const int b = childrenUnreadCount.value_or(0);
    if (a == 0 && b == 0) return std::nullopt;
    QString label = badgeNumber(a);
    if (childrenUnreadCount) label += QStringLiteral(" + ") + badgeNumber(b);
    return SidebarBadge{label, a >= 10 || b >= 10 ? 58 : 32};
}

QPixmap folderDragImage(const QString& folderName, DraggableStateSideBarItem state)
{
    const QSize box(300, 36);
    const int margin = 8;
    QPixmap pm(box.width() + 2 * margin, box.height() + 2 * margin);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(0.8);
    // A soft shadow 4 pixels down.
    for (int i = margin; i > 0; i -= 2) {
        QColor shadow(0, 0, 0, 64 / (margin / 2));
        p.setPen(Qt::NoPen);
        p.setBrush(shadow);
        p.drawRoundedRect(QRectF(margin - i / 2.0, margin + 4 - i / 2.0, box.width() + i, box.height() + i), 4, 4);
    }
    const QRectF rect(margin, margin, box.width(), box.height());
    p.setBrush(QColor::fromRgba(kActiveBackground));
    p.drawRoundedRect(rect, 0.5, 0.5);
    p.setPen(QColor::fromRgba(kDimWhite));
    p.setFont(pixelFont(13));
    p.drawText(rect.adjusted(8, 0, -8, 0), Qt::AlignCenter,
               QFontMetrics(p.font()).elidedText(folderName, Qt::ElideRight, box.width() - 16));
    const int glyph = state == DraggableStateSideBarItem::Allow ? Glyph::kAllow : Glyph::kDeny;
    Glyphs::paint(p, QRectF(rect.center() - QPointF(10, 10), QSizeF(20, 20)), glyph, QColor::fromRgba(kDragGlyph));
    return pm;
}

SidebarItemWidget::SidebarItemWidget(const SidebarItemData& item, bool expanded, bool childrenOpen,
                                     SidebarGroupWidget* group)
    : item_(item), expanded_(expanded), childrenOpen_(childrenOpen), group_(group)
{
    setObjectName(entryName(item));
    setAccessibleName(accessibleNameOf(item));
    setText(item.title);
    setFixedHeight(kItemHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setFont(pixelFont(13));
    if (item_.icon) Glyphs::mark(this, *item_.icon);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (item_.onPressed) item_.onPressed();
    });
    if (expanded_) {
        setAcceptDrops(true);
        draggable_ = isDraggableEntry(item_);
        buildExpanded();
    } else {
        setFixedWidth(kSidebarCollapsedWidth);
    }
    refresh();
}

void SidebarItemWidget::buildExpanded()
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(8);
    if (item_.icon) {
        glyph_ = new QLabel;
        glyph_->setPixmap(Glyphs::pixmap(*item_.icon, Theme::kIconSize, Qt::white));
        glyph_->setFixedSize(Theme::kIconSize, Theme::kIconSize);
        row->addWidget(glyph_);
    }
    if (!item_.title.isEmpty()) {
        auto* titlePart = new QHBoxLayout;
        titlePart->setSpacing(0);
        const int indent = item_.isSubItem ? static_cast<int>(item_.padding.value_or(40)) : 0;
        titlePart->setContentsMargins(indent, 0, 0, 0);
        title_ = new ElidedLabel(item_.title);
        title_->setObjectName(QStringLiteral("sidebarEntryTitle"));
        title_->setFont(pixelFont(13));
        title_->setStyleSheet(QStringLiteral("color: white;"));
        titlePart->addWidget(title_, 1);
        if (!item_.children.isEmpty()) {
            titlePart->addSpacing(6);
            const int id = item_.id.value_or(0);
            arrow_ = new IconButton(
                childrenOpen_ ? Glyph::kArrowUp : Glyph::kArrowDown, 20,
                childrenOpen_ ? QStringLiteral("Свернуть вложенные папки") : QStringLiteral("Показать вложенные папки"),
                [this, id] { group_->toggleOpen(id); }, QColor::fromRgba(kDimWhite));
            arrow_->setObjectName(QStringLiteral("sidebarArrow_%1").arg(id));
            arrow_->setFixedSize(20, 20);
            titlePart->addWidget(arrow_);
        }
        row->addLayout(titlePart, 1);
    } else {
        row->addStretch(1);
    }
    badge_ = new QLabel;
    badge_->setObjectName(QStringLiteral("sidebarBadge"));
    badge_->setTextFormat(Qt::PlainText);
    badge_->setAlignment(Qt::AlignCenter);
    badge_->setFixedHeight(20);
    badge_->setFont(pixelFont(12));
    badge_->setStyleSheet(QStringLiteral("QLabel { background: rgba(255, 255, 255, 97); color: white; "
                                         "border-radius: 2px; }"));
    row->addWidget(badge_);
}

void SidebarItemWidget::setItem(const SidebarItemData& item)
{
    item_ = item;
    if (auto* label = dynamic_cast<ElidedLabel*>(title_)) label->setFullText(item_.title);
    setText(item_.title);
    setAccessibleName(accessibleNameOf(item_));
    draggable_ = expanded_ && isDraggableEntry(item_);
    refresh();
}

void SidebarItemWidget::refresh()
{
    const std::optional<SidebarBadge> badge = sidebarBadge(item_.unreadCount, item_.childrenUnreadCount);
    if (badge_) {
        badge_->setVisible(badge.has_value());
        if (badge) {
            badge_->setText(badge->label);
            badge_->setFixedWidth(badge->width);
        }
    }
    setAccessibleDescription(badge ? badge->label : QString());
    update();
}

void SidebarItemWidget::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (item_.isActive) p.fillRect(rect(), QColor::fromRgba(kActiveBackground));
    if (expanded_) return;
    if (item_.icon) {
        const QRectF glyph(QPointF((width() - Theme::kIconSize) / 2.0, (height() - Theme::kIconSize) / 2.0),
                           QSizeF(Theme::kIconSize, Theme::kIconSize));
        Glyphs::paint(p, glyph, *item_.icon, Qt::white);
        if (hasDot()) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor::fromRgba(kDimWhite));
            p.drawEllipse(QRectF(4, glyph.top() - 2, 8, 8));
        }
    }
}

SideBarItemHandler SidebarItemWidget::makeHandler() const
{
    return SideBarItemHandler(item_.itemHandlers, item_.id, item_.type, group_->sidebarModel());
}

void SidebarItemWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        if (expanded_) {
            SideBarItemHandler handler = makeHandler();
            handler.showPopup(group_->sidebar(), event->globalPosition().toPoint());
        }
        event->accept();
        return;
    }
    pressPos_ = event->position().toPoint();
    QAbstractButton::mousePressEvent(event);
}

void SidebarItemWidget::contextMenuEvent(QContextMenuEvent* event)
{
    // The menu key opens the folder menu too; a mouse press already did.
    if (event->reason() == QContextMenuEvent::Keyboard && expanded_) {
        SideBarItemHandler handler = makeHandler();
        handler.showPopup(group_->sidebar(), mapToGlobal(QPoint(16, height() / 2)));
    }
    event->accept();
}

void SidebarItemWidget::mouseMoveEvent(QMouseEvent* event)
{
    if (draggable_ && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - pressPos_).manhattanLength() >= QApplication::startDragDistance()) {
        setDown(false);
        startDrag();
        return;
    }
    QAbstractButton::mouseMoveEvent(event);
}

void SidebarItemWidget::startDrag()
{
    if (!item_.id || !item_.type) return;
    QPointer<SidebarModel> sidebarModel(group_->sidebarModel());
    auto* drag = new QDrag(this);
    drag->setMimeData(folderMimeData(DraggedFolder{*item_.id, *item_.type}).release());
    const QString name = item_.title;
    drag->setPixmap(folderDragImage(name, DraggableStateSideBarItem::Deny));
    drag->setHotSpot(QPoint(8, 8));
    // The image follows the hover answers while the platform runs the drag.
    QPointer<QDrag> guard(drag);
    connect(sidebarModel, &SidebarModel::draggableStateChanged, drag, [guard, name](DraggableStateSideBarItem state) {
        if (guard) guard->setPixmap(folderDragImage(name, state));
    });
    sidebarModel->setDragging(true);
    // Rebuilds of the entries wait while the drag runs, so this control stays.
    drag->exec(Qt::MoveAction);
    if (sidebarModel) sidebarModel->setDragging(false);
}

void SidebarItemWidget::dragEnterEvent(QDragEnterEvent* event)
{
    // Asked once for this entry; moves over it reuse the answer.
    bool allowed = false;
    if (const auto letters = draggedLetters(event->mimeData())) {
        SideBarItemHandler handler = makeHandler();
        allowed = item_.itemHandlers && handler.isItemMakeMoveAction(letters->letterIds, letters->sourceFolderType);
    } else if (const auto folder = draggedFolder(event->mimeData())) {
        SideBarItemHandler handler = makeHandler();
        allowed =
            item_.itemHandlers && handler.isItemMakeMoveActionForSidebarItem(folder->folderId, folder->folderType);
        group_->sidebarModel()->switchToAllowedSideBarItemState(allowed);
    }
    hoverAnswer_ = allowed;
    hoverIsFolder_ = !draggedLetters(event->mimeData()).has_value();
    if (allowed) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void SidebarItemWidget::dragMoveEvent(QDragMoveEvent* event)
{
    if (hoverAnswer_.value_or(false)) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void SidebarItemWidget::dragLeaveEvent(QDragLeaveEvent*)
{
    hoverAnswer_.reset();
    if (hoverIsFolder_) {
        group_->sidebarModel()->switchToAllowedSideBarItemState(false);
    } else {
        SideBarItemHandler handler = makeHandler();
        handler.switchToDenyItemState();
    }
}

void SidebarItemWidget::dropEvent(QDropEvent* event)
{
    const bool allowed = hoverAnswer_.value_or(false);
    hoverAnswer_.reset();
    if (!allowed) {
        event->ignore();
        return;
    }
    SideBarItemHandler handler = makeHandler();
    QWidget* context = group_->sidebar();
    if (const auto letters = draggedLetters(event->mimeData())) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        handler.moveItems(context, item_.id.value_or(0), letters->letterIds);
    } else if (const auto folder = draggedFolder(event->mimeData())) {
        event->setDropAction(Qt::MoveAction);
        event->accept();
        handler.moveSideBarItem(context, folder->folderId);
    } else {
        event->ignore();
    }
}

SidebarGroupWidget::SidebarGroupWidget(SidebarGroupModel* model, SidebarModel* sidebarModel, Sidebar* sidebar,
                                       bool menuGroup)
    : model_(model), sidebarModel_(sidebarModel), sidebar_(sidebar), menuGroup_(menuGroup)
{
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    connect(model_, &QAbstractItemModel::modelReset, this, [this] { reset_ = true; });
    connect(model_, &SidebarGroupModel::changed, this, [this] {
        if (reset_) {
            rebuild();
        } else {
            refreshInPlace();
        }
    });
    connect(sidebarModel_, &SidebarModel::changed, this, &SidebarGroupWidget::rebuild);
    connect(sidebarModel_, &SidebarModel::draggingChanged, this, [this](bool dragging) {
        if (!dragging && rebuildPending_) rebuild();
    });
    rebuild();
}

SidebarItemWidget* SidebarGroupWidget::folderWidget(int id) const
{
    for (SidebarItemWidget* w : widgets_) {
        if (w->item().id == id) return w;
    }
    return nullptr;
}

void SidebarGroupWidget::toggleOpen(int id)
{
    if (!open_.remove(id)) open_.insert(id);
    rebuild();
}

void SidebarGroupWidget::rebuild()
{
    if (sidebarModel_->isDragging()) {
        rebuildPending_ = true;
        return;
    }
    rebuildPending_ = false;
    reset_ = false;
    widgets_.clear();
    title_ = nullptr;
    while (QLayoutItem* item = column_->takeAt(0)) {
        // Later: the control that asked for the rebuild may be one of them.
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        } else if (QLayout* l = item->layout()) {
            while (QLayoutItem* inner = l->takeAt(0)) {
                if (QWidget* w = inner->widget()) {
                    w->hide();
                    w->deleteLater();
                }
                delete inner;
            }
        }
        delete item;
    }
    const bool expanded = sidebarModel_->expanded();
    if (expanded && model_->title()) {
        title_ = new QLabel(*model_->title());
        title_->setObjectName(QStringLiteral("sidebarGroupTitle"));
        title_->setTextFormat(Qt::PlainText);
        title_->setFont(pixelFont(13));
        title_->setFixedHeight(kItemHeight);
        title_->setContentsMargins(16, 0, 16, 0);
        title_->setStyleSheet(QStringLiteral("color: rgba(255, 255, 255, 97);"));
        column_->addWidget(title_);
    }
    const QList<SidebarItemData>& items = model_->items();
    if (menuGroup_ && expanded && items.size() == 2) {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(0);
        auto* toggle = new SidebarItemWidget(items[0], false, false, this);
        toggle->setFixedWidth(52);
        auto* newLetter = new SidebarItemWidget(items[1], true, false, this);
        newLetter->setFixedWidth(204);
        row->addWidget(toggle);
        row->addWidget(newLetter);
        widgets_ = {toggle, newLetter};
        column_->addLayout(row);
        return;
    }
    addItems(column_, items);
}

void SidebarGroupWidget::addItems(QBoxLayout* layout, const QList<SidebarItemData>& items)
{
    const bool expanded = sidebarModel_->expanded();
    for (const SidebarItemData& item : items) {
        const bool open = item.id && open_.contains(*item.id);
        auto* w = new SidebarItemWidget(item, expanded, open, this);
        layout->addWidget(w);
        widgets_.append(w);
        if (expanded && open && !item.children.isEmpty()) {
            addItems(layout, SidebarModel::getChildren(item, *item.id));
        }
    }
}

void SidebarGroupWidget::refreshInPlace()
{
    // Same folders in the same places: each shown entry takes its new values.
    std::function<const SidebarItemData*(const QList<SidebarItemData>&, const SidebarItemData&)> find =
        [&](const QList<SidebarItemData>& items, const SidebarItemData& shown) -> const SidebarItemData* {
        for (const SidebarItemData& item : items) {
            if (shown.id ? item.id == shown.id : (!item.id && item.icon == shown.icon)) return &item;
            if (const SidebarItemData* below = find(item.children, shown)) return below;
        }
        return nullptr;
    };
    for (SidebarItemWidget* w : std::as_const(widgets_)) {
        if (const SidebarItemData* item = find(model_->items(), w->item())) w->setItem(*item);
    }
}

Sidebar::Sidebar(const HomeContext& context, QWidget* parent)
    : HomeSidebar(parent), context_(context), sidebarModel_(new SidebarModel(this))
{
    setObjectName(QStringLiteral("sidebar"));
    setAccessibleName(QStringLiteral("Боковая панель"));
    menuButtons_ = new MenuButtonsModel(
        context_,
        [model = QPointer<SidebarModel>(sidebarModel_)] {
            if (model) model->switchSidebar();
        },
        this);
    mailFolders_ = new MailFoldersModel(context_, this);
    serviceButtons_ = new ServiceButtonsModel(context_, this);
    appButtons_ = new AppButtonsModel(context_, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 8, 0, 16);
    column->setSpacing(16);
    menuGroup_ = new SidebarGroupWidget(menuButtons_, sidebarModel_, this, true);
    column->addWidget(menuGroup_);

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("sidebarScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, #sidebarScrollContent { background: transparent; }"));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("sidebarScrollContent"));
    auto* middle = new QVBoxLayout(content);
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(16);
    folderGroup_ = new SidebarGroupWidget(mailFolders_, sidebarModel_, this, false);
    serviceGroup_ = new SidebarGroupWidget(serviceButtons_, sidebarModel_, this, false);
    middle->addWidget(folderGroup_);
    middle->addWidget(serviceGroup_);
    middle->addStretch(1);
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    appGroup_ = new SidebarGroupWidget(appButtons_, sidebarModel_, this, false);
    column->addWidget(appGroup_);

    connect(sidebarModel_, &SidebarModel::changed, this, [this] {
        applyWidth();
        emit expandedChanged(sidebarModel_->expanded());
    });
    applyWidth();
}

Sidebar::~Sidebar() = default;

bool Sidebar::expanded() const
{
    return sidebarModel_->expanded();
}

void Sidebar::applyWidth()
{
    setFixedWidth(sidebarModel_->expanded() ? kSidebarExpandedWidth : kSidebarCollapsedWidth);
}

void Sidebar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), QColor::fromRgba(kSidebarBackground));
}

void registerSidebar()
{
    HomePageParts::setSidebarFactory(
        [](const HomeContext& context, QWidget* parent) -> HomeSidebar* { return new Sidebar(context, parent); });
}

} // namespace cvgui
