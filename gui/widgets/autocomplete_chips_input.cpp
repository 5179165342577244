/*
 * Lets the user pick several values through one text input, showing each as a chip in front of it.
 * Typing runs refillOptions, which asks optionsBuilder for matches and opens the popup; Enter goes
 * through submit and a click through the completer's signal, and both end in selectOption. Chips
 * leave through deleteChip, called by their own button or by Backspace in an empty input. User
 * changes are reported through the callbacks, whereas setChips and the initial list are silent.
 * The flow layout holds the chips in the order of chips_, with the input last.
 */
#include "widgets/autocomplete_chips_input.h"

#include <QAbstractItemView>
#include <QBoxLayout>
#include <QCompleter>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QStringListModel>

#include "theme/glyphs.h"
#include "theme/theme.h"
#include "widgets/dynamic_table_view.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_button.h"

namespace cvgui {

AutocompleteChipsInput::AutocompleteChipsInput(Options options, QWidget* parent)
    : QFrame(parent), options_(std::move(options))
{
    setObjectName(QStringLiteral("chipsInput"));
    setCursor(Qt::IBeamCursor);
    flow_ = new FlowLayout(this, 4);
    flow_->setContentsMargins(4, 2, 4, 2);

    input_ = new QLineEdit;
    input_->setObjectName(QStringLiteral("chipsText"));
    input_->setAccessibleName(options_.hintText.isEmpty() ? QStringLiteral("Ввод") : options_.hintText);
    input_->setFrame(false);
    input_->setFont(Theme::font(TextStyle::Body));
    input_->setMaximumHeight(28);
    input_->setStyleSheet(QStringLiteral("QLineEdit { border: none; background: transparent; padding: 0px 6px; }"));
    DefaultShortcuts::install(input_);
    input_->installEventFilter(this);
    flow_->addWidget(input_);

    optionsModel_ = new QStringListModel(this);
    completer_ = new QCompleter(optionsModel_, this);
    // The list from optionsBuilder is already the choice to show, so the completer must not filter
    // it again by its own prefix matching.
    completer_->setCompletionMode(QCompleter::UnfilteredPopupCompletion);
    // Our own handlers decide what Enter and a click select; the completer never writes into the input.
    completer_->setWidget(input_);
    QAbstractItemView* popup = completer_->popup();
    popup->setObjectName(QStringLiteral("chipsOptions"));
    popup->setAccessibleName(QStringLiteral("Варианты"));
    popup->setMaximumWidth(500);
    popup->setStyleSheet(QStringLiteral("QListView { background: white; border: 1px solid %1; border-radius: 4px; }"
                                        "QListView::item { padding: 16px; }"
                                        "QListView::item:selected { background: rgba(35,97,146,40); color: %2; }")
                             .arg(Theme::cssColor(Colors::kAccent), Theme::cssColor(Colors::kText)));
    completer_->setMaxVisibleItems(4);
    // While the popup is open, key presses arrive there and not at the input, so both are watched.
    // The filter is installed after the popup exists: Qt asks the latest filter first, so Enter is
    // handled here before the completer sees it.
    popup->installEventFilter(this);
    connect(completer_, qOverload<const QModelIndex&>(&QCompleter::highlighted), this,
            [this](const QModelIndex& index) { highlighted_ = index.row(); });
    connect(completer_, qOverload<const QModelIndex&>(&QCompleter::activated), this, [this](const QModelIndex& index) {
        // Model rows stand in the same order as currentOptions_, so the row serves as the index.
        if (index.row() >= 0 && index.row() < currentOptions_.size()) selectOption(currentOptions_.at(index.row()));
    });
    // textEdited fires only for the user's edits, so clearing the input from code does not open
    // the popup. The width hangs on textChanged because it has to follow those changes too.
    connect(input_, &QLineEdit::textEdited, this, &AutocompleteChipsInput::refillOptions);
    connect(input_, &QLineEdit::textChanged, this, [this] { updateInputWidth(); });

    for (const QVariant& value : options_.chips) addChipWidget(value);
    updateHint();
    updateBorder();
}

AutocompleteChipsInput::~AutocompleteChipsInput()
{
    // Children go after this object: no focus or key event may reach it then.
    input_->removeEventFilter(this);
    completer_->popup()->removeEventFilter(this);
}

QString AutocompleteChipsInput::displayString(const QVariant& value) const
{
    QString s = options_.displayStringForOption ? options_.displayStringForOption(value) : QString();
    return s.isEmpty() ? value.toString() : s;
}

void AutocompleteChipsInput::addChipWidget(const QVariant& value)
{
    // The button captures this id and not a position, since positions shift when an earlier chip
    // is deleted. Ids are not reused, even after setChips.
    const quint64 id = nextId_++;
    auto* chip = new QFrame;
    chip->setObjectName(QStringLiteral("chip"));
    chip->setAttribute(Qt::WA_StyledBackground);
    chip->setStyleSheet(
        QStringLiteral("#chip { background: %1; border-radius: 4px; }").arg(Theme::cssColor(Colors::kBoxBackground)));
    chip->setCursor(Qt::ArrowCursor);
    auto* row = new QHBoxLayout(chip);
    row->setContentsMargins(6, 4, 4, 0);
    row->setSpacing(4);
    const QString text = displayString(value);
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(Theme::font(TextStyle::Body));
    chip->setAccessibleName(text);
    row->addWidget(label);
    auto* remove = new IconButtonStrictSize(Glyph::kRoundedCross, QStringLiteral("Удалить ") + text, [this, id] {
        deleteChip(id);
        input_->setFocus();
    });
    remove->setObjectName(QStringLiteral("chipDelete"));
    remove->setToolTip(QString());
    row->addWidget(remove);
    // Runs before the append, while chips_.size() is still the input's place in the layout: with
    // two chips at 0 and 1 the input is at 2, so the third chip goes in at 2 and pushes the input
    // to 3.
    flow_->insertWidget(int(chips_.size()), chip);
    chips_.append(Chip{id, value, chip});
}

void AutocompleteChipsInput::setChips(const QList<QVariant>& chips)
{
    for (const Chip& c : chips_) {
        // Old chips must leave the layout at once, not at their later deletion, or the insert
        // positions of the new ones would be wrong.
        flow_->removeWidget(c.widget);
        c.widget->hide();
        c.widget->deleteLater();
    }
    chips_.clear();
    for (const QVariant& value : chips) addChipWidget(value);
    updateHint();
}

QList<QVariant> AutocompleteChipsInput::chipValues() const
{
    QList<QVariant> out;
    for (const Chip& c : chips_) out.append(c.value);
    return out;
}

QList<QWidget*> AutocompleteChipsInput::chipWidgets() const
{
    QList<QWidget*> out;
    for (const Chip& c : chips_) out.append(c.widget);
    return out;
}

void AutocompleteChipsInput::selectOption(const QVariant& value)
{
    completer_->popup()->hide();
    addChipWidget(value);
    updateHint();
    if (options_.onChipAdded) options_.onChipAdded(value);
    input_->clear();
    // clear() does not emit textEdited, so the old options are dropped by hand. This comes after
    // the last use of value, which may be a reference into currentOptions_ when a click chose it.
    currentOptions_.clear();
    optionsModel_->setStringList({});
    input_->setFocus();
}

void AutocompleteChipsInput::deleteChip(quint64 id)
{
    for (int i = 0; i < chips_.size(); ++i) {
        if (chips_[i].id != id) continue;
        // A copy, so the value outlives its entry in the list and can still be handed to the
        // callback.
        const Chip chip = chips_.takeAt(i);
        flow_->removeWidget(chip.widget);
        chip.widget->hide();
        // Its own delete button may be the sender.
        chip.widget->deleteLater();
        updateHint();
        // Called last, when the list, layout and hint already agree, so the owner may answer with
        // setChips. The return then leaves the loop without touching the changed list.
        if (options_.onChipDeleted) options_.onChipDeleted(chip.value);
        return;
    }
}

void AutocompleteChipsInput::submit()
{
    const QString text = input_->text();
    if (text.isEmpty()) return;
    // The options are built afresh from the present text instead of taken from currentOptions_, so
    // the highlighted row may lie outside them: row 3 of a new list of two selects nothing.
    const QList<QVariant> offered = options_.optionsBuilder ? options_.optionsBuilder(text) : QList<QVariant>{};
    // Only an option inside the list of the submitted text may be taken.
    if (highlighted_ < 0 || highlighted_ >= offered.size()) return;
    selectOption(offered.at(highlighted_));
}

void AutocompleteChipsInput::refillOptions(const QString& text)
{
    currentOptions_ = options_.optionsBuilder ? options_.optionsBuilder(text) : QList<QVariant>{};
    QStringList shown;
    for (const QVariant& v : currentOptions_) shown.append(displayString(v));
    optionsModel_->setStringList(shown);
    // The first option counts as highlighted after each edit, so Enter takes it without any arrow
    // key.
    highlighted_ = 0;
    if (currentOptions_.isEmpty() || !input_->hasFocus()) {
        completer_->popup()->hide();
        return;
    }
    // The completer expects a rectangle in the input's coordinates, but the popup should line up
    // with the whole box, so the box's corner is translated. A box 700 wide gets a popup of 500,
    // one 300 wide gets 300.
    const QPoint boxTopLeft = input_->mapFrom(this, QPoint(0, 0));
    completer_->complete(QRect(boxTopLeft, QSize(qMin(500, width()), height() + 2)));
    QAbstractItemView* popup = completer_->popup();
    popup->setCurrentIndex(popup->model()->index(0, 0));
}

void AutocompleteChipsInput::updateHint()
{
    input_->setPlaceholderText(chips_.isEmpty() ? options_.hintText : QString());
    updateInputWidth();
}

void AutocompleteChipsInput::updateInputWidth()
{
    const QFontMetrics fm(input_->font());
    int w = fm.horizontalAdvance(input_->text());
    // The hint needs room only while it is visible, that is with no text and no chips.
    if (input_->text().isEmpty() && chips_.isEmpty()) w = fm.horizontalAdvance(options_.hintText);
    // 12 covers the two 6px paddings from the style sheet. A text 100 wide gives 118; one 40 wide
    // would give 58 and is raised to 64.
    input_->setFixedWidth(qMax(64, w + 12 + 6));
}

void AutocompleteChipsInput::updateBorder()
{
    const QRgb color = hasFocus_ ? Colors::kAccent : Colors::kGrey;
    setStyleSheet(QStringLiteral("#chipsInput { background: white; border: 1px solid %1; border-radius: 4px; }")
                      .arg(Theme::cssColor(color)));
}

void AutocompleteChipsInput::mousePressEvent(QMouseEvent* event)
{
    input_->setFocus(Qt::MouseFocusReason);
    // A click on the free part of the box goes on with typing at the end of the text.
    input_->setCursorPosition(int(input_->text().size()));
    QFrame::mousePressEvent(event);
}

bool AutocompleteChipsInput::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == input_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const bool focused = input_->hasFocus();
        if (focused != hasFocus_) {
            hasFocus_ = focused;
            updateBorder();
        }
        // Focus events are only observed; the input still has to handle them itself.
        return false;
    }
    if (event->type() != QEvent::KeyPress) return false;
    if (watched != input_ && watched != completer_->popup()) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        completer_->popup()->hide();
        submit();
        // Enter is consumed even when submit selects nothing, so it does not travel on to a
        // surrounding dialog.
        return true;
    }
    if (key->key() == Qt::Key_Backspace && input_->text().isEmpty()) {
        // The key is consumed with or without chips; with some text in the input Backspace falls
        // through and edits as usual.
        if (!chips_.isEmpty()) deleteChip(chips_.last().id);
        return true;
    }
    return false;
}

} // namespace cvgui
