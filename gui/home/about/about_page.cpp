/*
 * Builds the whole about page in its constructor as three stacked blocks parted by thin lines, and
 * afterwards rewrites only the user line, when the contacts provider reports a change. The maker's
 * links come from one static table, and a click on one goes through openLink to the replaceable
 * opener. The report button hands over to the LogArchiver, which the page owns and which uses the
 * page as the parent of its dialogs.
 */
#include "home/about/about_page.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "api/contacts_api.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "widgets/dividers.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

namespace cvgui {
namespace {

constexpr QRgb kDivider = 0x33202020;

QLabel* plainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    // QLabel otherwise guesses the format, and a user name that looks like markup would be
    // rendered instead of shown.
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(TextStyle::Body));
    return label;
}

QWidget* divider()
{
    return makeDividerLine(Qt::Horizontal, kDivider, 1);
}

} // namespace

const QString AboutPage::kCopyright = QStringLiteral("© ООО «Орвикон», 2026. Все права защищены.");

const QList<AboutPage::MakerLink>& AboutPage::makerLinks()
{
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. The order here is the order of the grid rows.
    static const QList<MakerLink> links = {
        {QStringLiteral("Сайт:"), QStringLiteral("www.orvikon.example"), QStringLiteral("https://")},
        {QStringLiteral("Почта:"), QStringLiteral("support@orvikon.example"), QStringLiteral("mailto:")},
        {QStringLiteral("Телефон:"), QStringLiteral("+7 (000) 000-00-01"), QStringLiteral("tel:")},
        {QStringLiteral("Поддержка:"), QStringLiteral("+7 (000) 000-00-02"), QStringLiteral("tel:")},
    };
    return links;
}

QString AboutPage::userLine(const QString& selfName)
{
    return QStringLiteral("Пользователь:  ") + selfName;
}

AboutPage::AboutPage(FileChooser& chooser, LinkOpener opener, QWidget* parent)
    : QWidget(parent), archiver_(std::make_unique<LogArchiver>(chooser, this)), opener_(std::move(opener)),
      contacts_(new ContactsApiProvider(this))
{
    setObjectName(QStringLiteral("aboutPage"));
    // An empty std::function throws when called, so openLink relies on this default being set
    // before a link can be clicked.
    if (!opener_) opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };

    // Header: icon and product name, version, user.
    auto* header = new QWidget;
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 0, 0, 16);
    headerLayout->setSpacing(6);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(12);
    auto* icon = new GlyphLabel(Glyph::kAppIcon, 56, QColor::fromRgba(Colors::kAccent), header);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    titleRow->addWidget(icon);
    auto* product = new QLabel(QStringLiteral("Telvor Corvane"), header);
    product->setObjectName(QStringLiteral("aboutProduct"));
    QFont productFont = Theme::font(TextStyle::Body);
    productFont.setPixelSize(32);
    productFont.setWeight(QFont::Light);
    product->setFont(productFont);
    product->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::cssColor(Colors::kAccent)));
    titleRow->addWidget(product);
    titleRow->addStretch(1);
    headerLayout->addLayout(titleRow);
    auto* version = plainLabel(QStringLiteral("Версия:  ") + QLatin1String(LogArchiver::kVersion), header);
    version->setObjectName(QStringLiteral("aboutVersion"));
    headerLayout->addWidget(version);
    // The first text is read from the ContactsApi directly; later ones come through contacts_,
    // whose changed signal leads to the same userLine format.
    user_ = plainLabel(userLine(ContactsApi::instance().selfContact().name()), header);
    user_->setObjectName(QStringLiteral("aboutUser"));
    headerLayout->addWidget(user_);
    connect(contacts_, &ContactsApiProvider::changed, this,
            [this] { user_->setText(userLine(contacts_->contacts().selfContact().name())); });

    // The maker's contact block.
    auto* maker = new QWidget;
    auto* makerLayout = new QVBoxLayout(maker);
    makerLayout->setContentsMargins(0, 16, 0, 16);
    makerLayout->setSpacing(8);
    auto* copyright = plainLabel(kCopyright, maker);
    copyright->setObjectName(QStringLiteral("aboutCopyright"));
    makerLayout->addWidget(copyright);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(6);
    int row = 0;
    for (const MakerLink& link : makerLinks()) {
        grid->addWidget(plainLabel(link.label, maker), row, 0);
        // Scheme and shown value are joined only for the target, so the visible text stays free of
        // the mailto: or tel: prefix. The click handler copies the url because the loop variables
        // are gone by then.
        const QUrl url(link.scheme + link.value);
        auto* value = new TextUnderlinedOnHover(
            link.value, [this, url] { openLink(url); }, maker);
        value->setObjectName(QStringLiteral("aboutLink%1").arg(row));
        value->setAccessibleName(link.label + QLatin1Char(' ') + link.value);
        grid->addWidget(value, row, 1, Qt::AlignLeft);
        ++row;
    }
    // Column 2 holds nothing and takes the spare width, which keeps labels and values together at
    // the left.
    grid->setColumnStretch(2, 1);
    makerLayout->addLayout(grid);

    // The report button.
    auto* actions = new QWidget;
    auto* actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(0, 16, 0, 0);
    report_ = new QPushButton(Glyphs::icon(Glyph::kErrorReport), QStringLiteral("Создать отчет об ошибке"), actions);
    report_->setObjectName(QStringLiteral("aboutCreateReport"));
    report_->setAccessibleName(QStringLiteral("Создать отчет об ошибке"));
    report_->setFlat(true);
    report_->setCursor(Qt::PointingHandCursor);
    report_->setIconSize(QSize(Theme::kIconSize, Theme::kIconSize));
    report_->setFont(Theme::font(TextStyle::Button));
    report_->setStyleSheet(
        QStringLiteral(
            "QPushButton { color: %1; background: transparent; border: none; padding: 4px 0; text-align: left; }")
            .arg(Theme::cssColor(Colors::kAccent)));
    // A click while an earlier report is still waiting for the save dialog is dropped by create()
    // itself, so the button stays enabled.
    connect(report_, &QPushButton::clicked, this, [this] { archiver_->create(); });
    actionsLayout->addWidget(report_);
    actionsLayout->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 32);
    layout->setSpacing(0);
    layout->addWidget(header);
    layout->addWidget(divider());
    layout->addWidget(maker);
    layout->addWidget(divider());
    layout->addWidget(actions);
    layout->addStretch(1);
}

// Destroying archiver_ also expires its alive_ flag, so a save dialog that answers later just
// deletes the archive it was asked about.
AboutPage::~AboutPage() = default;

void AboutPage::openLink(const QUrl& url)
{
    if (!opener_(url)) Log::getByObj(this).error(QStringLiteral("Failed to launch ") + url.toString());
}

} // namespace cvgui
