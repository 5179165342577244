/*
 * Builds the controls that show and change a letters filter model. Menu entries and chip buttons
 * call the model's setters, the model emits changed(), and the widgets redraw from the model's
 * data, so no control updates another directly. The popup menus are built anew at each click, with
 * their check marks taken from the model at that moment. The callbacks keep a plain pointer to the
 * model, which therefore has to outlive the widgets and their open menus.
 */
#include "home/letters_filter/letters_filter_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTimer>

#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

namespace cvgui {
namespace {

// The order here is the order of both the menu entries and the chips. A new bit also needs a title
// in filterTitle.
constexpr quint32 kFilterBits[] = {filter_bits::kUnread, filter_bits::kWithAttachments};
constexpr corvane_api::OrderBy kOrderFields[] = {
    corvane_api::ORDER_BY_CREATION_DATE, corvane_api::ORDER_BY_SENDING_DATE, corvane_api::ORDER_BY_RECEIVING_DATE,
    corvane_api::ORDER_BY_SENDER,        corvane_api::ORDER_BY_RECEIVER,     corvane_api::ORDER_BY_SUBJECT,
    corvane_api::ORDER_BY_REG_NUM};

PopupMenuEntryState stateOf(bool selected)
{
    return selected ? PopupMenuEntryState::Selected : PopupMenuEntryState::Unselected;
}

int orderGlyph(corvane_api::Order order)
{
    return order == corvane_api::ORDER_ASCENDING ? Glyph::kArrowUp : Glyph::kArrowDown;
}

} // namespace

PopupMenuEntries filterMenuEntries(LettersFilterModel* model)
{
    const int type = model->mailFolderType();
    // Folders of these two types leave out the unread entry. A bit set earlier is not cleared
    // here, since only the list of entries depends on the folder type.
    const bool attachmentsOnly = type == corvane_api::OUTBOX_FOLDER || type == corvane_api::DRAFTS_FOLDER;
    PopupMenuEntries entries;
    for (quint32 bit : kFilterBits) {
        if (attachmentsOnly && bit == filter_bits::kUnread) continue;
        entries.append(makeMenuEntry(
            PopupMenuEntryType::CheckBox, filterTitle(bit),
            [model, bit](PopupMenuEntryState state) {
                if (state == PopupMenuEntryState::Selected)
                    model->addFilter(bit);
                else
                    model->delFilter(bit);
            },
            stateOf((model->data()->filterBy & bit) != 0)));
    }
    return entries;
}

PopupMenuEntries orderMenuEntries(LettersFilterModel* model)
{
    PopupMenuEntries entries;
    const auto& data = *model->data();
    for (auto field : kOrderFields) {
        // The callback reads the direction when it is clicked, not when the menu is built, so
        // choosing a field leaves the current direction as it is.
        entries.append(makeMenuEntry(
            PopupMenuEntryType::RadioButton, orderByTitle(field),
            [model, field](PopupMenuEntryState) { model->setOrder(field, model->data()->order); },
            stateOf(data.orderBy == field), 0));
    }
    entries.append(makeMenuEntry(PopupMenuEntryType::Divider, QString()));
    const std::pair<corvane_api::Order, const char*> directions[] = {{corvane_api::ORDER_ASCENDING, "По возрастанию"},
                                                                     {corvane_api::ORDER_DESCENDING, "По убыванию"}};
    for (const auto& [order, title] : directions) {
        // The structured binding is copied through an init capture, since C++17 does not let a
        // lambda capture the binding itself. The copy also outlives the local directions array.
        // Here the field is the half that is read at click time.
        entries.append(makeMenuEntry(
            PopupMenuEntryType::RadioButton, QString::fromUtf8(title),
            [model, order = order](PopupMenuEntryState) { model->setOrder(model->data()->orderBy, order); },
            stateOf(data.order == order), 1));
    }
    return entries;
}

LettersFilterMenu::LettersFilterMenu(LettersFilterModel* model, QWidget* parent) : QWidget(parent), model_(model)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The lambda uses button_ only on a click, by which time the assignment is done. The menu
    // opens at the button's lower left corner, and menu_ is a QPointer, so it turns null once the
    // menu is destroyed.
    button_ = new IconButton(Glyph::kFilter, Theme::kSmallIconSize, QStringLiteral("Фильтр писем"), [this] {
        menu_ = PopupMenu::show(filterMenuEntries(model_), this, button_->mapToGlobal(QPoint(0, button_->height())));
    });
    button_->setObjectName(QStringLiteral("lettersFilterButton"));
    row->addWidget(button_);
    // Called once by hand because changed() reports later changes only, and the model may already
    // have filter bits set.
    auto refresh = [this] { button_->setGlyph(model_->data()->filterBy != 0 ? Glyph::kFilterActive : Glyph::kFilter); };
    refresh();
    connect(model_, &LettersFilterModel::changed, this, refresh);
}

LettersFilterChips::LettersFilterChips(LettersFilterModel* model, QWidget* parent)
    : QWidget(parent), model_(model), flow_(new FlowLayout(this, 4))
{
    setObjectName(QStringLiteral("lettersFilterChips"));
    flow_->setContentsMargins(0, 0, 0, 0);
    // A value that no combination of the known bits gives. With the default 0, a model without
    // filters would look already shown, and the first rebuild would return before hiding the
    // widget.
    shown_ = ~0u;
    rebuild();
    connect(model_, &LettersFilterModel::changed, this, &LettersFilterChips::rebuild);
}

void LettersFilterChips::rebuild()
{
    const quint32 bits = model_->data()->filterBy;
    // The model emits for order and search changes too; the chips are rebuilt only when the bits
    // differ.
    if (bits == shown_) return;
    shown_ = bits;
    while (QLayoutItem* item = flow_->takeAt(0)) {
        // Deletion is deferred because a chip's own close button leads here: its click calls
        // delFilter, which emits changed(), and the button must live until its handler returns.
        // The layout item is not a QObject and is deleted at once.
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    setVisible(bits != 0);
    for (quint32 bit : kFilterBits) {
        if ((bits & bit) == 0) continue;
        auto* chip = new QWidget;
        chip->setObjectName(QStringLiteral("filterChip%1").arg(bit));
        // Lets a plain QWidget paint the background from its style sheet. The rule selects by
        // object name, so the title and the close button inside the chip do not take the rounded
        // background.
        chip->setAttribute(Qt::WA_StyledBackground);
        chip->setStyleSheet(QStringLiteral("#filterChip%1 { background: %2; border-radius: 12px; }")
                                .arg(bit)
                                .arg(Theme::cssColor(Colors::kAccent)));
        auto* row = new QHBoxLayout(chip);
        row->setContentsMargins(10, 3, 6, 3);
        row->setSpacing(4);
        auto* title = new QLabel(filterTitle(bit));
        title->setTextFormat(Qt::PlainText);
        QFont font = Theme::font(TextStyle::Body);
        font.setPixelSize(13);
        title->setFont(font);
        title->setStyleSheet(QStringLiteral("color: white;"));
        row->addWidget(title);
        auto* close = new IconButtonStrictSize(
            Glyph::kRoundedCross, QStringLiteral("Убрать фильтр «%1»").arg(filterTitle(bit)),
            [this, bit] { model_->delFilter(bit); }, QColor(Qt::white));
        close->setObjectName(QStringLiteral("filterChipClose%1").arg(bit));
        row->addWidget(close);
        flow_->addWidget(chip);
    }
    // The number of chips changed, so the parent layout has to ask for the size again.
    updateGeometry();
}

LettersOrderMenu::LettersOrderMenu(LettersFilterModel* model, QWidget* parent) : QToolButton(parent), model_(model)
{
    setObjectName(QStringLiteral("lettersOrderButton"));
    setAccessibleName(QStringLiteral("Порядок писем"));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setIconSize(QSize(Theme::kIconSize, Theme::kIconSize));
    setStyleSheet(
        QStringLiteral("QToolButton { border: none; padding: 0px; color: %1; }").arg(Theme::cssColor(Colors::kAccent)));
    setFont(Theme::font(TextStyle::Body));
    // Preferred lets a tight layout shrink the button below sizeHint, down to the icon-only
    // minimum.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(this, &QToolButton::clicked, this,
            [this] { menu_ = PopupMenu::show(orderMenuEntries(model_), this, mapToGlobal(QPoint(0, height()))); });
    connect(model_, &LettersFilterModel::changed, this, &LettersOrderMenu::refresh);
    refresh();
}

QSize LettersOrderMenu::sizeHint() const
{
    // Computed from the model's title and not from what is shown now. The hint thus stays wide
    // while only the arrow is visible, and the title can come back when the layout has room.
    const QString title = orderByTitle(model_->data()->orderBy);
    return QSize(Theme::kIconSize + 28 + fontMetrics().horizontalAdvance(title), Theme::kIconSize + 4);
}

QSize LettersOrderMenu::minimumSizeHint() const
{
    return QSize(Theme::kIconSize + 4, Theme::kIconSize + 4);
}

void LettersOrderMenu::resizeEvent(QResizeEvent* event)
{
    // The new width may change whether the title fits, so the style is chosen again. This does not
    // feed back into the layout, as the size hints do not depend on the width.
    QToolButton::resizeEvent(event);
    refresh();
}

void LettersOrderMenu::refresh()
{
    const auto& data = *model_->data();
    setIcon(Glyphs::icon(orderGlyph(data.order)));
    Glyphs::mark(this, orderGlyph(data.order));
    const QString title = orderByTitle(data.orderBy);
    // The title only where it fits beside the arrow.
    const bool fits = width() > fontMetrics().horizontalAdvance(title) + 28;
    // The text is set even if it does not fit; the style below only hides it, and the tooltip
    // still names the field. A title 100 pixels wide appears from a width of 129. At the full size
    // hint it fits, because the hint adds the icon size on top of the same 28 pixels.
    setText(title);
    setToolButtonStyle(fits ? Qt::ToolButtonTextBesideIcon : Qt::ToolButtonIconOnly);
    setToolTip(title);
    updateGeometry();
}

SearchField* makeLettersSearch(LettersFilterModel* model, QWidget* parent)
{
    auto* field = new SearchField(
        model->data()->searchPhrase,
        [model](const QString& text) {
            // Other text is ignored here and waits for the second callback. Clearing a field whose
            // phrase is already empty does nothing, as the model compares the phrases first.
            if (text.isEmpty()) model->setSearchPhrase(QString());
        },
        [model](const QString& text) {
            Log::getByClassName(QStringLiteral("LettersSearch")).debug(QStringLiteral("[USER] Search: ") + text);
            model->setSearchPhrase(text);
        },
        parent);
    field->setObjectName(QStringLiteral("lettersSearch"));
    field->setAccessibleName(QStringLiteral("Поиск писем"));
    return field;
}

} // namespace cvgui
