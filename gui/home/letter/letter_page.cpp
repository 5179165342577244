/*
 * Shows one letter read-only, as a column of widgets inside a scroll area. The page skips a
 * request that would show the same content again; otherwise a short-lived components object builds
 * the sections, giving null for some that have nothing to show, and the page stacks them and swaps
 * the new sheet for the old. The widgets outlive that object, so their handlers keep copies or
 * shared pointers. Buttons in the subject row stay transparent and disabled until a delayed
 * geometry check finds them wholly in view; their own events and the page's scrolling and resizing
 * start that check. A dialog's context must be set before the letter is shown, as it is read
 * during the build.
 */
#include "home/letter/letter_page.h"

#include <QDesktopServices>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include "home/letter/letter_view_actions.h"
#include "home/letter/letter_prepare.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "tools/prefs.h"
#include "widgets/attachment_widget.h"
#include "widgets/flow_layout.h"
#include "widgets/icon_button.h"
#include "widgets/input_controls.h"

namespace cvgui {

namespace {

Logger& pageLog()
{
    // Created on the first call and shared by every later one.
    static Logger log = Log::getByClassName(QStringLiteral("LetterPage"));
    return log;
}

QFont pixelFont(int pixels, bool bold)
{
    // Starts from the theme's body font, so the family follows the theme while the size and weight
    // are replaced here.
    QFont font = Theme::font(TextStyle::Body);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QString greyCss()
{
    return QStringLiteral("color: %1;").arg(Theme::cssColor(Colors::kGrey));
}

// Returns a widget without a parent; the layout makes the children its own, so whoever places the
// row takes all of them with it.
QWidget* row(const QList<QWidget*>& children, int spacing = 6)
{
    auto* w = new QWidget;
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* child : children) layout->addWidget(child);
    return w;
}

} // namespace

// ---- HideableButton ----

HideableButton::HideableButton(std::optional<int> glyph, const QString& title, std::function<void()> onPressed,
                               QWidget* parent)
    : QPushButton(title, parent)
{
    // The button starts out unseen but is not hidden: it keeps its place in the layout, so
    // evaluate() can measure the geometry it will have once shown.
    setAccessibleName(title);
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 0px 4px; }")
                      .arg(Theme::cssColor(Colors::kAccent)));
    if (glyph) {
        setIcon(Glyphs::icon(*glyph));
        // The mark is set beside the icon and only when there is a glyph; a button made with
        // nullopt shows its title alone.
        Glyphs::mark(this, *glyph);
    }
    setFixedHeight(20);
    setMinimumWidth(0);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The button owns the effect after setGraphicsEffect, and setWhollyVisible finds it again
    // through graphicsEffect(). Installing another effect on this button would end the fading.
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0.0);
    setGraphicsEffect(effect);
    setEnabled(false);
    // A running timer is not restarted, so a long series of resizes still gets checked on the way
    // instead of only at its end. Events at 0, 40 and 80 ms lead to one check at about 100 ms.
    throttle_.setSingleShot(true);
    throttle_.setInterval(100);
    connect(&throttle_, &QTimer::timeout, this, &HideableButton::evaluate);
    // The callback is copied into the connection and may be empty. A disabled button emits no
    // click, so it cannot run while the button is transparent.
    connect(this, &QPushButton::clicked, this, [onPressed] {
        if (onPressed) onPressed();
    });
}

// Watches for changes of the button's own size, place and visibility, and always passes the event
// on to the base class. A Move event tells only of movement within the parent; scrolling moves an
// ancestor instead, so LetterPage calls evaluate() itself for that.
bool HideableButton::event(QEvent* event)
{
    switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::Show:
            if (!throttle_.isActive()) throttle_.start();
            break;
        default: break;
    }
    return QPushButton::event(event);
}

// Decides from the current geometry alone, so it can be called at any time and any number of
// times. A button narrower than its size hint counts as not visible, because its title would be
// cut.
void HideableButton::evaluate()
{
    bool whole = isVisibleTo(window()) && window()->isVisible() && width() >= sizeHint().width();
    if (whole) {
        // Clipped by a scroll area or a narrower ancestor: not wholly visible.
        QRect shown = rect();
        // Carries the rectangle up one parent at a time and stops at the first one that cuts it. A
        // button 80 by 20 placed at y = -5 keeps only 15 pixels of its height inside the parent,
        // the rectangles differ, and it counts as clipped. The walk ends at the window.
        for (QWidget* w = this; w->parentWidget() && !w->isWindow(); w = w->parentWidget()) {
            const QRect inParent = shown.translated(w->pos());
            shown = inParent.intersected(w->parentWidget()->rect());
            if (shown != inParent) {
                whole = false;
                break;
            }
        }
    }
    setWhollyVisible(whole);
}

void HideableButton::setWhollyVisible(bool visible)
{
    // Leaves early when nothing changes, so the repeated checks during scrolling cause no repaint.
    // Opacity and the enabled state must change together, or an unseen button would take clicks
    // and keyboard focus.
    if (visible == visible_) return;
    visible_ = visible;
    if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) effect->setOpacity(visible ? 1.0 : 0.0);
    setEnabled(visible);
}

// ---- LinkOpener ----

LinkOpener& LinkOpener::current()
{
    // One object for the whole process, returned by reference, so replacing its functions affects
    // every later link tap. By default a link needs a scheme: "readme.txt" parses as a valid
    // relative URL but has none and is refused.
    static LinkOpener opener{[](const QUrl& url) { return url.isValid() && !url.scheme().isEmpty(); },
                             [](const QUrl& url) { return QDesktopServices::openUrl(url); }};
    return opener;
}

// ---- LetterComponents ----

LetterComponents::LetterComponents(Letter letter, std::shared_ptr<ItemHandlers> handlers, QStringList searchTerms,
                                   LetterActionsContext context)
    : letter_(std::move(letter)), handlers_(std::move(handlers)), terms_(std::move(searchTerms)),
      context_(std::move(context)), actions_(std::make_shared<LetterViewActions>(letter_, handlers_, context_))
{
}

// An empty source means no highlighting. Otherwise the closure holds its own copy of the terms and
// stays valid after this object is gone.
SearchTermsSource LetterComponents::termsSource(bool highlight) const
{
    if (!highlight) return {};
    const QStringList terms = terms_;
    return [terms] { return terms; };
}

QWidget* LetterComponents::buildSubjectWithButtons(bool highlightSearch) const
{
    const QString subject = letter_prep::tabsToBlanks(letter_.subject());
    // A subject of blanks alone counts as missing too; the placeholder gets a smaller,
    // normal-weight font to set it apart from a real subject.
    const bool blank = subject.trimmed().isEmpty();
    const QString text = blank ? QStringLiteral("(без темы)") : subject;
    TextExt::Options options;
    options.font = blank ? pixelFont(15, false) : pixelFont(17, true);
    options.highlightSearch = highlightSearch;
    options.searchTerms = termsSource(highlightSearch);
    auto* subjectText = new TextExt(text, options);
    subjectText->setObjectName(QStringLiteral("letterSubject"));
    subjectText->setWordWrap(true);

    auto* buttons = new QWidget;
    buttons->setObjectName(QStringLiteral("letterButtons"));
    auto* buttonsRow = new QHBoxLayout(buttons);
    buttonsRow->setContentsMargins(0, 0, 0, 0);
    buttonsRow->setSpacing(4);
    buttonsRow->addStretch(1);
    // Each handler shares ownership of the actions, which therefore live as long as one of these
    // buttons does.
    const std::shared_ptr<LetterViewActions> actions = actions_;
    // A draft or a letter in audit cannot be replied to; it offers sending, and only if it is
    // sendable. The menu is added in both cases.
    if (letter_.isDraft() || letter_.isInAudit()) {
        if (letter_.isSendable()) {
            auto* send =
                new HideableButton(Glyph::kSend, QStringLiteral("Отправить"), [actions] { actions->onSend(); });
            send->setObjectName(QStringLiteral("letterSendButton"));
            buttonsRow->addWidget(send);
        }
    } else {
        auto* reply = new HideableButton(Glyph::kReply, QStringLiteral("Ответить"), [actions] { actions->onReply(); });
        reply->setObjectName(QStringLiteral("letterReplyButton"));
        auto* replyAll =
            new HideableButton(std::nullopt, QStringLiteral("Ответить всем"), [actions] { actions->onReplyAll(); });
        replyAll->setObjectName(QStringLiteral("letterReplyAllButton"));
        buttonsRow->addWidget(reply);
        buttonsRow->addWidget(replyAll);
    }
    buttonsRow->addWidget(new LetterMenu(letter_, actions));

    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("letterSubjectRow"));
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // The subject's stretch grows with its length up to 40, against a fixed 15 for the buttons.
    // The placeholder of 10 characters gives 10:15, while a subject of 100 characters gives 40:15,
    // so a long subject takes most of the width but leaves the buttons a share.
    layout->addWidget(subjectText, qMax(1, qMin(int(text.size()), 40)));
    layout->addWidget(buttons, 15, Qt::AlignTop);
    return w;
}

QWidget* LetterComponents::buildDeliveredDateField() const
{
    // No receiving time means no row at all; the null result is skipped by the caller.
    if (letter_.proto().receiving_date_time() == 0) return nullptr;
    auto* value = buildDateField(letter_.receivingDateTime(), QString(), QStringLiteral("Доставлено "));
    // The style is set on the whole row and passes down to the text inside it.
    value->setStyleSheet(greyCss());
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("letterDelivered"));
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    if (letter_.hasEncrypted()) {
        auto* lock = new GlyphLabel(Glyph::kLock, 16, QColor::fromRgba(Colors::kGrey));
        lock->setObjectName(QStringLiteral("letterEncryptedMark"));
        lock->setAccessibleName(QStringLiteral("Зашифровано"));
        layout->addWidget(lock);
    }
    layout->addWidget(value, 1);
    return w;
}

// Makes a block that switches between a single row with the sender and a fuller one with the
// number and dates. Each state is built by a function, so both must give a complete new widget
// every time they are called.
QWidget* LetterComponents::buildSenderWithRegNumAndDateFields(bool highlightSearch) const
{
    const Letter letter = letter_;
    const LetterComponents* self = this;
    // The builders run later too (on toggling), so they hold what they need.
    const auto components = std::make_shared<LetterComponents>(*self);
    // Both states begin with this same row; only the arrow and what it stores differ. It captures
    // by value because it runs again after this method has returned.
    const auto firstRow = [letter, components, highlightSearch](bool expanded, std::function<void()> toggle) {
        TextExt::Options options;
        options.font = pixelFont(15, true);
        options.oneLine = true;
        options.highlightSearch = highlightSearch;
        options.searchTerms = components->termsSource(highlightSearch);
        auto* name = new TextExt(letter.sender().name(), options);
        name->setObjectName(QStringLiteral("letterSender"));
        // As wide as the name, cut when the row is narrower.
        name->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        auto* arrow =
            new IconButton(expanded ? Glyph::kArrowUp : Glyph::kArrowDown, 16,
                           expanded ? QStringLiteral("Свернуть") : QStringLiteral("Развернуть"), [expanded, toggle] {
                               // Stores the state the click leads to: 0 when collapsing an
                               // expanded block, 1 when expanding. The setting is not tied to a
                               // letter, so the next letter built opens in the same state.
                               Prefs::instance().setInt(Prefs::kLetterRegNumExpandedKey, expanded ? 0 : 1);
                               toggle();
                           });
        arrow->setObjectName(QStringLiteral("letterSenderArrow"));
        auto* r = row({name, arrow});
        // The cast holds because row() always installs a QHBoxLayout. The stretch takes the spare
        // width and keeps the arrow next to the name.
        static_cast<QHBoxLayout*>(r->layout())->addStretch(1);
        return r;
    };
    auto collapsed = [firstRow](std::function<void()> toggle) -> QWidget* { return firstRow(false, toggle); };
    auto expanded = [firstRow, letter, components, highlightSearch](std::function<void()> toggle) -> QWidget* {
        auto* w = new QWidget;
        auto* column = new QVBoxLayout(w);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        column->addWidget(firstRow(true, toggle));
        column->addWidget(components->buildKeyValueField(letter.regNumber(), QStringLiteral("Номер"), QString(),
                                                         std::nullopt, false, highlightSearch));
        if (QWidget* created = components->buildDateField(letter.creationDateTime(), QStringLiteral("Создано"))) {
            if (letter.proto().creation_date_time() != 0) column->addWidget(created);
        }
        // A letter without a sending time gets no such row.
        if (letter.proto().sending_date_time() != 0) {
            column->addWidget(components->buildDateField(letter.sendingDateTime(), QStringLiteral("Отправлено")));
        }
        return w;
    };
    // Without a stored value the block starts collapsed.
    const bool initiallyExpanded = Prefs::instance().getInt(Prefs::kLetterRegNumExpandedKey).value_or(0) == 1;
    auto* block = new DropDownWidget(collapsed, expanded, initiallyExpanded);
    block->setObjectName(QStringLiteral("letterSenderBlock"));
    return block;
}

QWidget* LetterComponents::buildReceivers(bool highlightSearch) const
{
    // The order of this table is the order of the rows on screen.
    const struct {
        corvane_api::ReceiverType type;
        const char16_t* title;
    } kinds[] = {{corvane_api::RECEIVER_TO, u"Кому"},
                 {corvane_api::RECEIVER_COPY, u"Копия"},
                 {corvane_api::RECEIVER_HIDDEN, u"СК"}};
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("letterReceivers"));
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    int rows = 0;
    for (const auto& kind : kinds) {
        const QString names = letter_.getReceiverNames(kind.type);
        // A kind without names leaves no row, so its title never stands alone.
        if (names.isEmpty()) continue;
        column->addWidget(
            buildKeyValueField(names, QString::fromUtf16(kind.title), QString(), std::nullopt, true, highlightSearch));
        ++rows;
    }
    if (rows == 0) {
        // Nothing has taken ownership of the widget yet, so it must be deleted here before null is
        // returned.
        delete w;
        return nullptr;
    }
    return w;
}

QWidget* LetterComponents::buildAttachments(bool highlightSearch) const
{
    const QList<Attachment> attachments = letter_.attachments();
    if (attachments.isEmpty()) return nullptr;
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("letterAttachments"));
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* tiles = new QWidget;
    auto* flow = new FlowLayout(tiles, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    // One actions object serves every attachment button of this build.
    const auto actions = std::make_shared<LetterActions>(letter_, nullptr, context_);
    for (const Attachment& attachment : attachments) {
        AttachmentWidget::Options options;
        // The handler holds its own copy of the attachment and a share of the actions, so it works
        // after the local list and this object are gone.
        options.onDownload = [actions, attachment] { actions->downloadAttachment(attachment); };
        options.highlightSearch = highlightSearch;
        options.searchTerms = termsSource(highlightSearch);
        options.encrypted = letter_.hasEncrypted();
        flow->addWidget(new AttachmentWidget(attachment.name(), attachment.size(), options));
    }
    column->addWidget(tiles);
    auto* saveAll = new QPushButton(Glyphs::icon(Glyph::kDownload), QStringLiteral("Сохранить все вложения"));
    saveAll->setObjectName(QStringLiteral("letterSaveAllAttachments"));
    saveAll->setAccessibleName(QStringLiteral("Сохранить все вложения"));
    saveAll->setFlat(true);
    saveAll->setFixedWidth(300);
    saveAll->setCursor(Qt::PointingHandCursor);
    saveAll->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; background: transparent; border: none; text-align: left; }")
            .arg(Theme::cssColor(Colors::kAccent)));
    // Passes the whole list in one call instead of repeating the single download for each
    // attachment.
    QObject::connect(saveAll, &QPushButton::clicked, saveAll,
                     [actions, attachments] { actions->downloadAttachments(attachments); });
    column->addWidget(saveAll);
    return w;
}

// Lays out an optional title and its value; the prefix joins the value in the same text. With an
// empty title there is no title cell and the value starts at the left edge. With multiline set the
// value may take several lines, otherwise it is kept to one.
QWidget* LetterComponents::buildKeyValueField(const QString& value, const QString& title, const QString& valuePrefix,
                                              std::optional<QFont> font, bool multiline, bool highlightSearch) const
{
    auto* w = new QWidget;
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (!title.isEmpty()) {
        TextExt::Options titleOptions;
        titleOptions.oneLine = true;
        // The title keeps a cell of its own 100 pixels wide.
        auto* cell = new QWidget;
        cell->setFixedWidth(100);
        auto* cellLayout = new QVBoxLayout(cell);
        cellLayout->setContentsMargins(0, 0, 4, 0);
        auto* titleText = new TextExt(title, titleOptions);
        titleText->setStyleSheet(greyCss());
        cellLayout->addWidget(titleText);
        // Keeps the title level with the first line when the value runs over several.
        cellLayout->addStretch(1);
        layout->addWidget(cell);
    }
    TextExt::Options options;
    options.font = font;
    options.oneLine = !multiline;
    options.highlightSearch = highlightSearch;
    options.searchTerms = termsSource(highlightSearch);
    auto* valueText = new TextExt(valuePrefix + value, options);
    // The object name contains the displayed title, as in "letterField_Номер", so rewording a
    // title also changes the name by which the widget can be found.
    valueText->setObjectName(title.isEmpty() ? QStringLiteral("letterFieldValue")
                                             : QStringLiteral("letterField_") + title);
    layout->addWidget(valueText, 1);
    return w;
}

// Returns null for a time of exactly zero seconds since the epoch, which stands for "not set"
// here. Callers must allow for that before using the result.
QWidget* LetterComponents::buildDateField(const QDateTime& time, const QString& title, const QString& valuePrefix) const
{
    if (time.toSecsSinceEpoch() == 0) return nullptr;
    return buildKeyValueField(time.toString(dateFormat()), title, valuePrefix);
}

QWidget* LetterComponents::buildBanner(const QString& text) const
{
    auto* w = new QWidget;
    w->setObjectName(QStringLiteral("letterBanner"));
    w->setAttribute(Qt::WA_StyledBackground);
    // The selector names this one widget, so the background does not pass to the label inside.
    w->setStyleSheet(QStringLiteral("#letterBanner { background: %1; }").arg(Theme::cssColor(0xFFE0E0E0)));
    auto* layout = new QHBoxLayout(w);
    layout->setContentsMargins(8, 6, 8, 6);
    TextExt::Options options;
    options.oneLine = true;
    auto* label = new TextExt(text, options);
    label->setObjectName(QStringLiteral("letterBannerText"));
    layout->addWidget(label);
    return w;
}

QWidget* LetterComponents::buildMessage() const
{
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("letterMessageBox"));
    box->setAttribute(Qt::WA_StyledBackground);
    // As with the banner, the rule is tied to the object name; without it the text inside could
    // get the top border as well.
    box->setStyleSheet(QStringLiteral("#letterMessageBox { background: white; border-top: 1px solid %1; }")
                           .arg(Theme::cssColor(Colors::kGrey)));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 8, 0, 8);
    TextExt::Options options;
    options.oneLine = false;
    options.highlightSearch = true;
    options.searchTerms = termsSource(true);
    // The opener is looked up at the moment of the tap, not when the letter is built. An empty
    // function, a refused link and a failed launch all end in the same log entry.
    options.onLinkTap = [](const QString& link) {
        const QUrl url(link);
        LinkOpener& opener = LinkOpener::current();
        if (opener.canOpen && opener.canOpen(url) && opener.open && opener.open(url)) return;
        pageLog().error(QStringLiteral("Failed to launch %1").arg(link));
    };
    auto* text = new TextExt(letter_prep::tabsToBlanks(letter_.message()), options);
    text->setObjectName(QStringLiteral("letterMessage"));
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text);
    return box;
}

// ---- LetterPage ----

LetterPage::LetterPage(QWidget* parent) : LetterPane(parent)
{
    setObjectName(QStringLiteral("letterPage"));
    setAccessibleName(QStringLiteral("Просмотр письма"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setObjectName(QStringLiteral("letterScroll"));
    // The sheet follows the width of the viewport, and with the horizontal bar switched off,
    // content that is too wide gets clipped instead of scrolled to.
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll_);
    visibility_.setSingleShot(true);
    visibility_.setInterval(100);
    // Asks every such button below the page, however deep, since scrolling moves the sheet and the
    // buttons themselves receive no event.
    connect(&visibility_, &QTimer::timeout, this, [this] {
        for (auto* button : findChildren<HideableButton*>()) button->evaluate();
    });
    connect(scroll_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] {
        if (!visibility_.isActive()) visibility_.start();
    });
    // Puts up the empty sheet, so the scroll area has a widget from the start. This needs scroll_
    // to exist already.
    showLetter(std::nullopt, nullptr, {});
}

void LetterPage::showLetter(const std::optional<Letter>& letter, const std::shared_ptr<ItemHandlers>& handlers,
                            const QStringList& searchTerms)
{
    const std::string bytes = letter ? letter->proto().SerializeAsString() : std::string();
    // Letters are compared by their serialized bytes. An absent letter and one with only default
    // fields both give an empty string, so has_value() is compared too. The widget check lets the
    // constructor's first call through, when everything else already matches. Handlers and the
    // dialog context play no part, so a change in those alone rebuilds nothing.
    const bool same = letter.has_value() == letter_.has_value() && bytes == shownBytes_ && searchTerms == terms_ &&
                      scroll_->widget() != nullptr;
    if (same) return;
    letter_ = letter;
    shownBytes_ = bytes;
    terms_ = searchTerms;
    QWidget* content = nullptr;
    if (letter) {
        LetterComponents components(*letter, handlers, searchTerms, dialogContext_.value_or(actionsContextOf(this)));
        content = buildLetter(*letter);
        // The cast relies on buildLetter returning a widget whose layout is a QVBoxLayout.
        auto* column = static_cast<QVBoxLayout*>(content->layout());
        // Skips the null that a builder returns for a missing section.
        const auto add = [column](QWidget* w) {
            if (w) column->addWidget(w);
        };
        add(components.buildSubjectWithButtons(true));
        add(components.buildDeliveredDateField());
        column->addSpacing(16);
        add(components.buildSenderWithRegNumAndDateFields(true));
        add(components.buildReceivers(true));
        const int attachmentCount = int(letter->proto().attachment_ids_size());
        // The letter dialog shows no banners.
        if (!dialogContext_) {
            for (const QString& banner : letter_prep::bannerTexts(*letter, attachmentCount))
                add(components.buildBanner(banner));
        }
        // A packed message, or one kept in an attachment, is not shown as text unless the letter
        // is in audit. The attachments depend on packing alone: a packed letter in audit shows its
        // message but no attachments, and one with its message in an attachment, outside audit,
        // shows the attachments but no message.
        if ((!letter->hasPackedMessage() && !letter->hasLetterMessageInAttachment()) || letter->isInAudit()) {
            add(components.buildMessage());
        }
        if (!letter->hasPackedMessage()) add(components.buildAttachments(true));
        // Keeps the sections together at the top when the letter is shorter than the viewport.
        column->addStretch(1);
    } else {
        content = new QWidget;
        content->setObjectName(QStringLiteral("letterPageEmpty"));
        // Without auto-fill the palette's window colour would not be painted.
        content->setAutoFillBackground(true);
        QPalette palette = content->palette();
        palette.setColor(QPalette::Window, QColor(0xF4, 0xF4, 0xF4));
        content->setPalette(palette);
    }
    // setWidget would delete the old sheet at once. Taking it out first and deleting it later
    // keeps it alive while a handler of one of its own buttons may still be running.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    scroll_->setWidget(content);
    // A new letter starts at its top, not at the offset the previous one was scrolled to.
    scroll_->verticalScrollBar()->setValue(0);
}

// Switches the page to dialog use: later builds take this context in place of the page's own and
// leave out the banners. A context without a main window gets the page itself, so the field is set
// afterwards.
void LetterPage::prepareForDialog(const LetterActionsContext& context)
{
    dialogContext_ = context;
    if (!dialogContext_->mainWindow) dialogContext_->mainWindow = this;
}

void LetterPage::resizeEvent(QResizeEvent* event)
{
    LetterPane::resizeEvent(event);
    // A change of the page's height can uncover or clip a button that neither moves nor changes
    // size, so the buttons' own events are not enough here.
    if (!visibility_.isActive()) visibility_.start();
}

// Makes an empty white sheet with a vertical layout ready for sections. It has no parent, so the
// caller owns it until it is placed somewhere.
QWidget* buildLetterSheet(const QString& objectName, int spacing)
{
    auto* content = new QWidget;
    content->setObjectName(objectName);
    content->setAutoFillBackground(true);
    QPalette palette = content->palette();
    palette.setColor(QPalette::Window, Qt::white);
    content->setPalette(palette);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(spacing);
    return content;
}

// Gives only the empty sheet and needs nothing from the letter; showLetter fills the column
// afterwards.
QWidget* LetterPage::buildLetter(const Letter&)
{
    return buildLetterSheet(QStringLiteral("letterContent"), 6);
}

} // namespace cvgui
