/*
 * Shows the service settings and leads to migration and the two mass operations. The model reads
 * its values from the service once at construction, and the page builds its hint and buttons from
 * them. Only the switch changes afterwards: a press goes to the model, which writes, reads back
 * and signals, and refresh then redraws the switch from the model. The three other buttons share
 * the one-time leave of the boxes, so after one of them has been pressed the others no longer
 * change the window.
 */
#include "home/service/service_page.h"

#include <QBoxLayout>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QScrollArea>
#include <QTimer>

#include "api/corvane_api.h"
#include "theme/glyphs.h"
#include "tools/log.h"
#include "widgets/icon_button.h"

namespace cvgui {
namespace {

// The text doubles as the accessible name and is shown as plain text, so markup characters in it
// appear literally.
QLabel* textLabel(const QString& text, TextStyle style, const QString& objectName)
{
    auto* label = new QLabel(text);
    label->setObjectName(objectName);
    label->setAccessibleName(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = Theme::font(style);
    if (style == TextStyle::LargeTitle) font.setBold(true);
    label->setFont(font);
    return label;
}

QFrame* card(const QString& objectName)
{
    auto* frame = new QFrame;
    frame->setObjectName(objectName);
    // The selector names this one frame; without it the border and background would also reach the
    // labels inside, as QLabel is itself a QFrame.
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 6px; }")
                             .arg(objectName, Theme::cssColor(Colors::kBoxBackground), Theme::cssColor(0xFFDDDDDD)));
    auto* shadow = new QGraphicsDropShadowEffect(frame);
    shadow->setBlurRadius(6);
    shadow->setOffset(0, 1);
    shadow->setColor(QColor(0, 0, 0, 40));
    frame->setGraphicsEffect(shadow);
    return frame;
}

} // namespace

ServicePageModel::ServicePageModel(QObject* parent) : QObject(parent)
{
    encryptionAllLetters_ = encryptionStateInfo_.isEncryptLetters();
    // Any state other than CanBePerformed counts as impossible, so a state added later disables
    // migration until it is handled here.
    migrationPossible_ = migrationStateInfo_.canMigrationPerformed() == DbMigrationRunState::CanBePerformed;
    lettersExist_ = corvaneApi().getAllLettersCount() > 0;
}

bool ServicePageModel::changeEncryptionMode()
{
    // Derived from the value last read, not from the button's own checked state, which a click may
    // already have changed.
    const bool wanted = !encryptionAllLetters_;
    Log::getByClassName(QStringLiteral("ServicePageModel"))
        .debug(QStringLiteral("[USER] Encryption all new letters pressed (value=") +
               (wanted ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(")"));
    encryptionStateInfo_.updateEncryptLettersState(wanted);
    // A write the service did not keep must not show as done.
    encryptionAllLetters_ = encryptionStateInfo_.isEncryptLetters();
    // Sent after a refused write as well, so the page puts the switch back. With false stored and
    // true refused, the value read back is false, the switch shows off and the result is false.
    emit changed();
    return encryptionAllLetters_ == wanted;
}

// The model is created before the widgets because their texts and states come from it; it is a
// child of the page and goes with it.
ServicePage::ServicePage(ChangeWindow changeWindow, QWidget* parent)
    : QWidget(parent), boxes_(this, std::move(changeWindow)), model_(new ServicePageModel(this))
{
    setObjectName(QStringLiteral("servicePage"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("servicePageScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    column->addWidget(textLabel(QStringLiteral("Сервис"), TextStyle::LargeTitle, QStringLiteral("serviceTitle")));

    // Migration.
    column->addWidget(
        textLabel(QStringLiteral("Загрузка базы данных"), TextStyle::LargeTitle, QStringLiteral("migrationSection")));
    QFrame* migrationCard = card(QStringLiteral("migrationCard"));
    auto* migrationColumn = new QVBoxLayout(migrationCard);
    migrationColumn->setContentsMargins(16, 12, 16, 12);
    migrationColumn->setSpacing(8);
    auto* headingRow = new QHBoxLayout;
    headingRow->setSpacing(8);
    headingRow->addWidget(new GlyphLabel(Glyph::kMigration, Theme::kIconSize), 0, Qt::AlignVCenter);
    headingRow->addWidget(textLabel(QStringLiteral("Перенос писем из Telvor Corvane Windows"), TextStyle::LargeTitle,
                                    QStringLiteral("migrationHeading")),
                          1);
    migrationColumn->addLayout(headingRow);
    // Taken once for both the hint and the button, so the two cannot contradict each other.
    const bool migrationPossible = model_->isMigrationPossible();
    hint_ = textLabel(migrationPossible ? kMigrationPossibleHint : kMigrationImpossibleHint, TextStyle::Body,
                      QStringLiteral("migrationHint"));
    migrationColumn->addWidget(hint_);
    migrate_ = buttons_.buildButton(
        [this] {
            Log::getByObj(this).debug(QStringLiteral("[USER] Migration pressed"));
            boxes_.leave(routeOptions(RouteInfo::migrationSelectDirectoryDb));
        },
        QStringLiteral("Перенести письма"), QSize(135, 20), QStringLiteral("migrateButton"), migrationPossible);
    migrationColumn->addWidget(migrate_);
    column->addWidget(migrationCard);

    // Local storage.
    column->addWidget(
        textLabel(QStringLiteral("Локальное хранение"), TextStyle::LargeTitle, QStringLiteral("storageSection")));
    auto* switchRow = new QHBoxLayout;
    switchRow->setSpacing(8);
    const QString switchText =
        QStringLiteral("Сохранять новые письма в зашифрованном виде (входящие, отправленные и черновики)");
    switch_ = new IconButton(model_->isEncryptionAllLetters() ? Glyph::kCheckBoxOn : Glyph::kCheckBoxOff,
                             Theme::kSmallIconSize, switchText, [this] {
                                 // Nothing is left to do on success, since the changed signal has
                                 // already redrawn the switch by the time the call returns.
                                 if (model_->changeEncryptionMode()) return;
                                 // The box opens on the next turn, outside the button's own click
                                 // handling. The open check runs there too, so two failed presses
                                 // in a row give one message.
                                 QTimer::singleShot(0, this, [this] {
                                     if (!boxes_.isOpen()) boxes_.showMessage(kSettingNotSavedMessage, {});
                                 });
                             });
    switch_->setObjectName(QStringLiteral("encryptionSwitch"));
    // Makes the checked state available, which refresh keeps equal to the glyph.
    switch_->setCheckable(true);
    switchRow->addWidget(switch_, 0, Qt::AlignVCenter);
    switchRow->addWidget(textLabel(switchText, TextStyle::Body, QStringLiteral("encryptionSwitchText")), 1);
    column->addLayout(switchRow);

    auto* massRow = new QHBoxLayout;
    massRow->setSpacing(8);
    // One reading serves both mass buttons. It is not renewed while the page is open, so letters
    // arriving later do not change them.
    const bool lettersExist = model_->isLettersExists();
    encryptAll_ = buttons_.buildButton(
        [this] {
            Log::getByObj(this).debug(QStringLiteral("[USER] Encrypt all letters pressed"));
            RouteOptions options = routeOptions(RouteInfo::encryptionProcess);
            // The encryption route builds no page without this option, and it compares the exact
            // type, so the enum must be wrapped as itself and not as a number.
            options.insert(route_keys::initialEncryptionRunState,
                           QVariant::fromValue(InitialEncryptionRunState::Service));
            boxes_.leave(options);
        },
        QStringLiteral("Зашифровать все письма"), QSize(174, 20), QStringLiteral("encryptAllButton"), lettersExist);
    decryptAll_ = buttons_.buildButton(
        [this] {
            Log::getByObj(this).debug(QStringLiteral("[USER] Decrypt all letters pressed"));
            // The decryption route ignores its options, so the bare route is enough.
            boxes_.leave(routeOptions(RouteInfo::decryptionProcess));
        },
        QStringLiteral("Расшифровать все письма"), QSize(181, 20), QStringLiteral("decryptAllButton"), lettersExist);
    massRow->addWidget(encryptAll_);
    massRow->addWidget(decryptAll_);
    massRow->addStretch(1);
    column->addLayout(massRow);
    column->addStretch(1);
    // The scroll area takes ownership of the content; it is handed over once its layout is filled.
    scroll->setWidget(content);

    // Connected after the switch exists, because refresh uses it without a null check.
    connect(model_, &ServicePageModel::changed, this, &ServicePage::refresh);
    // The constructor chose only the glyph; this first call also sets the checked state to the
    // stored value.
    refresh();
}

void ServicePage::refresh()
{
    const bool on = model_->isEncryptionAllLetters();
    // Glyph and checked state are set from the same value, so what is drawn and what the button
    // reports stay together.
    switch_->setGlyph(on ? Glyph::kCheckBoxOn : Glyph::kCheckBoxOff);
    switch_->setChecked(on);
}

} // namespace cvgui
