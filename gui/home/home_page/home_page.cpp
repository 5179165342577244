#include "home/home_page/home_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "theme/glyphs.h"
#include "theme/theme.h"
#include "widgets/split_view.h"

namespace cvgui {
namespace {

constexpr QRgb kStatusBarColor = 0xFFCF1818;
constexpr QRgb kEmptyArea = 0xFFF0F0F0;

QWidget* emptyArea(QWidget* parent)
{
    auto* area = new QWidget(parent);
    area->setObjectName(QStringLiteral("homeEmptyPage"));
    // Without this flag a child widget leaves its background to the parent, and the palette colour
    // set below would not show.
    area->setAutoFillBackground(true);
    QPalette palette = area->palette();
    palette.setColor(QPalette::Window, QColor::fromRgba(kEmptyArea));
    area->setPalette(palette);
    return area;
}

QString kindName(HomePageKind kind)
{
    switch (kind) {
        case HomePageKind::Letters: return QStringLiteral("Письма");
        case HomePageKind::About: return QStringLiteral("О программе");
        case HomePageKind::AddressBook: return QStringLiteral("Адресная книга");
        case HomePageKind::Service: return QStringLiteral("Сервис");
        // None has no title and falls out to the empty string; with no default label, a compiler
        // can warn about a kind added later.
        case HomePageKind::None: break;
    }
    return QString();
}

// A page whose screen is not registered: names the page.
QWidget* pageStandIn(HomePageKind kind, QWidget* parent)
{
    auto* label = new QLabel(kindName(kind), parent);
    label->setObjectName(QStringLiteral("homePageStandIn"));
    label->setAccessibleName(QStringLiteral("Страница ") + kindName(kind));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

QPushButton* sidebarEntry(const QString& text, int glyph, const QString& objectName, QWidget* parent)
{
    auto* button = new QPushButton(Glyphs::icon(glyph), text, parent);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setFlat(true);
    button->setIconSize(QSize(Theme::kIconSize, Theme::kIconSize));
    button->setStyleSheet(
        QStringLiteral(
            "QPushButton { text-align: left; padding: 8px 12px; border: none; background: transparent; color: %1; }"
            "QPushButton:hover { background: %2; }")
            .arg(Theme::cssColor(Colors::kText), Theme::cssColor(Colors::kTile)));
    button->setFont(Theme::font(TextStyle::Body));
    return button;
}

} // namespace

StatusBar::StatusBar(HomePageStatusModel* model, QWidget* parent)
    : QWidget(parent), model_(model), shown_(model->statusMessage().kind())
{
    setObjectName(QStringLiteral("statusBar"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(12);
    layout->addStretch(1);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("statusBarMessage"));
    label_->setTextFormat(Qt::PlainText);
    label_->setFont(Theme::font(TextStyle::SmallTitle));
    label_->setStyleSheet(QStringLiteral("color: white;"));
    layout->addWidget(label_);
    restart_ = new QPushButton(QStringLiteral("Перезапустить"), this);
    restart_->setObjectName(QStringLiteral("statusBarRestart"));
    restart_->setAccessibleName(QStringLiteral("Перезапустить"));
    restart_->setFlat(true);
    restart_->setCursor(Qt::PointingHandCursor);
    restart_->setFont(Theme::font(TextStyle::Button));
    restart_->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background: transparent; border: 1px solid white; padding: 2px 8px; }"
        "QPushButton:hover { background: rgba(255, 255, 255, 40); }"));
    // The message is looked up at the click, not captured, so the action is that of the current
    // entry.
    connect(restart_, &QPushButton::clicked, this, [this] { model_->statusMessage().runAction(); });
    layout->addWidget(restart_);
    layout->addStretch(1);
    // The model signals on every set, even of the same message; comparing kinds keeps equal ones
    // from rebuilding the bar.
    connect(model_, &HomePageStatusModel::changed, this, [this] {
        if (model_->statusMessage().kind() != shown_) rebuild();
    });
    // The connection only covers later changes, so the first entry is filled in here and builds_
    // starts at 1.
    rebuild();
}

void StatusBar::rebuild()
{
    ++builds_;
    const StatusMessage& message = model_->statusMessage();
    // Stored so that the changed handler compares with what the bar now shows; left stale, going
    // back to the earlier kind would be missed.
    shown_ = message.kind();
    label_->setText(message.text());
    label_->setAccessibleName(message.text());
    restart_->setVisible(message.hasAction());
    // A hidden widget takes no room in the layout, so the area below moves up when the status is
    // GOOD.
    setVisible(message.kind() != StatusMessage::GOOD);
}

void StatusBar::paintEvent(QPaintEvent*)
{
    // A bare QWidget subclass paints no background by itself; the label and button are drawn on
    // top of this fill afterwards.
    QPainter(this).fillRect(rect(), QColor::fromRgba(kStatusBarColor));
}

SidebarStandIn::SidebarStandIn(const HomeContext& context, QWidget* parent) : HomeSidebar(parent)
{
    setObjectName(QStringLiteral("sidebarStandIn"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 8);
    layout->setSpacing(0);
    // The lambdas copy this pointer rather than refer to the context, which need not outlive the
    // constructor call.
    HomePageModel* model = context.pageModel;
    auto* addressBook =
        sidebarEntry(QStringLiteral("Адресная книга"), Glyph::kAddressBook, QStringLiteral("sidebarAddressBook"), this);
    connect(addressBook, &QPushButton::clicked, this,
            [model] { model->setActiveHomePage(std::make_shared<AddressBookPageType>()); });
    auto* about = sidebarEntry(QStringLiteral("О программе"), Glyph::kAbout, QStringLiteral("sidebarAbout"), this);
    connect(about, &QPushButton::clicked, this,
            [model] { model->setActiveHomePage(std::make_shared<AboutPageType>()); });
    layout->addWidget(addressBook);
    layout->addWidget(about);
    layout->addStretch(1);
}

HomePage::HomePage(ChangeWindow changeWindow, QWidget* parent)
    : QWidget(parent), pageModel_(new HomePageModel(this)), statusModel_(new HomePageStatusModel(this))
{
    setObjectName(QStringLiteral("homePage"));
    // The context has to be filled before the sidebar factory runs below, since the factory is
    // handed it to build from.
    context_.pageModel = pageModel_;
    context_.changeWindow = std::move(changeWindow);
    // With no parent, this page is itself the top-level window.
    context_.mainWindow = parent != nullptr ? parent->window() : this;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    statusBar_ = new StatusBar(statusModel_, this);
    layout->addWidget(statusBar_);

    if (const SidebarFactory factory = HomePageParts::sidebarFactory()) sidebar_ = factory(context_, nullptr);
    // Covers both the lack of a registered factory and a factory that returned null.
    if (sidebar_ == nullptr) sidebar_ = new SidebarStandIn(context_);
    pageHost_ = new QWidget;
    pageHost_->setObjectName(QStringLiteral("homePageArea"));
    pageLayout_ = new QVBoxLayout(pageHost_);
    pageLayout_->setContentsMargins(0, 0, 0, 0);
    page_ = emptyArea(pageHost_);
    pageLayout_->addWidget(page_);

    split_ = new SplitView(SplitView::Dividers::Vertical, {sidebar_, pageHost_}, {{0, kSidebarShare}}, {}, this);
    split_->setObjectName(QStringLiteral("homeSplitView"));
    applySidebarLimits();
    layout->addWidget(split_, 1);

    connect(sidebar_, &HomeSidebar::expandedChanged, this, [this] { applySidebarLimits(); });
    connect(pageModel_, &HomePageModel::changed, this, [this] { showActivePage(); });
}

void HomePage::applySidebarLimits()
{
    // Expanded, the sidebar is at least 256 wide with no practical upper bound; collapsed, it is
    // at most 52 and may shrink to 0.
    const SizeLimit limit =
        sidebar_->expanded() ? SizeLimit{kExpandedMinWidth, DBL_MAX} : SizeLimit{0.0, kCollapsedMaxWidth};
    split_->setLimits({{0, limit}});
}

void HomePage::showActivePage()
{
    const HomePageKind kind = kindOf(pageModel_->activeHomePage());
    // Another folder keeps the same letters page, which follows the model itself.
    if (kind == kind_) return;
    kind_ = kind;
    QWidget* next = nullptr;
    if (kind == HomePageKind::None) {
        next = emptyArea(pageHost_);
    } else if (const HomePageFactory factory = HomePageParts::pageFactory(kind)) {
        next = factory(context_, pageHost_);
    }
    if (next == nullptr) next = kind == HomePageKind::None ? emptyArea(pageHost_) : pageStandIn(kind, pageHost_);
    if (page_ != nullptr) {
        pageLayout_->removeWidget(page_);
        page_->hide();
        // Deleted later from the event loop, because the model change may have been started by a
        // control inside the old page whose handler is still running.
        page_->deleteLater();
    }
    page_ = next;
    pageLayout_->addWidget(page_);
    page_->show();
}

} // namespace cvgui
