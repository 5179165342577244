/*
 * Shows one letter in a dialog and redraws it when the service reports a change. The model holds
 * the current copy of the letter and replaces it on a matching event; its changed() signal leads
 * back to showLetter(). That method hands the letter to a pane from the registered factory or,
 * when there is none, rebuilds a scroll area of labels, dividers and attachment tiles. onBuild()
 * has to run first, because it creates the model, the layout and the pane that showLetter() uses.
 */
#include "home/letter_actions/letter_dialog.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "api/date_time.h"
#include "home/letter_actions/letter_text.h"
#include "home/model/home_parts.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "widgets/attachment_widget.h"
#include "widgets/dividers.h"
#include "widgets/flow_layout.h"

namespace cvgui {
namespace {

Logger log()
{
    return Log::getByClassName(QStringLiteral("LetterDialogModel"));
}

QString dateText(quint32 seconds)
{
    return localDateTime(seconds).toString(QStringLiteral("dd.MM.yyyy HH:mm"));
}

QLabel* plainLabel(const QString& text, const QString& objectName, int pixelSize = 13, bool bold = false,
                   QRgb color = Colors::kText)
{
    auto* label = new QLabel(text);
    label->setObjectName(objectName);
    // Under Qt's default AutoText, a subject or message that looks like HTML would be rendered as
    // markup instead of being shown as typed.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = Theme::font(TextStyle::Body);
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor::fromRgba(color));
    label->setPalette(palette);
    return label;
}

} // namespace

LetterDialogModel::LetterDialogModel(Letter letter, QObject* parent) : QObject(parent), letter_(std::move(letter))
{
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
}

LetterDialogModel::~LetterDialogModel()
{
    // The subscribed lambda holds a bare this, so it has to be removed before the object is gone.
    corvaneApi().unsubscribeFromEvents(this);
}

void LetterDialogModel::onApiEvent(int type, int value)
{
    // The event carries the id as a signed int. The cast brings -1 back to 4294967295, so ids in
    // the upper half of the unsigned range still match.
    if (type != event::LETTER_UPDATED || static_cast<quint32>(value) != letter_.id()) return;
    log().debug(QStringLiteral("[API EVENT] Letter(id=%1) updated").arg(letter_.id()));
    const Letter fresh = corvaneApi().getLetter(letter_.id());
    // A letter that is gone (an empty answer) stays shown as it was.
    if (fresh.id() == 0) return;
    // Stored before the signal, because the slot in the dialog reads letter() again.
    letter_ = fresh;
    emit changed();
}

LetterDialog::LetterDialog(QWidget* mainWindow, Letter letter, LetterActionsContext context)
    : DialogWindow(mainWindow), opened_(std::move(letter)), context_(std::move(context))
{
    setObjectName(QStringLiteral("letterDialog"));
    if (!context_.mainWindow) context_.mainWindow = mainWindow;
}

QWidget* LetterDialog::onBuild()
{
    // The model gets its own copy. Updates replace that copy, while opened_ stays the letter as it
    // was at opening.
    model_ = new LetterDialogModel(opened_, this);
    auto* holder = new QWidget;
    layout_ = new QVBoxLayout(holder);
    layout_->setContentsMargins(0, 0, 0, 0);
    if (const LetterPaneFactory factory = HomePageParts::letterPaneFactory()) {
        HomeContext home;
        home.mainWindow = context_.mainWindow;
        pane_ = factory(home, holder);
    }
    if (pane_) {
        // LetterDialogPane is optional: a pane without it is used as it is. The context is passed
        // on before the first letter is shown.
        if (auto* view = dynamic_cast<LetterDialogPane*>(pane_.data())) view->prepareForDialog(context_);
        layout_->addWidget(pane_);
    }
    // The model signals only later changes, so the first letter has to be shown by a direct call.
    showLetter();
    connect(model_, &LetterDialogModel::changed, this, [this] { showLetter(); });
    return holder;
}

void LetterDialog::showLetter()
{
    if (pane_) {
        // The dialog has no folder of its own: no folder handlers.
        pane_->showLetter(model_->letter(), nullptr, {});
        return;
    }
    // The old view is deleted on return to the event loop, so code still running inside one of its
    // widgets can finish. content_ moves on to the new view at once.
    if (content_) content_->deleteLater();
    content_ = buildStandIn(model_->letter());
    layout_->addWidget(content_);
}

// Builds a complete new view for each call; the layout in showLetter() takes ownership of it.
// Texts come from the given letter, but the choice of sections comes from opened_, so an update
// changes the contents and not which of the message and attachment parts are allowed.
QWidget* LetterDialog::buildStandIn(const Letter& letter)
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("letterDialogContent"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(4);
    const corvane_api::Letter& proto = letter.proto();

    const QString subject = tabsToBlanks(letter.subject());
    // Trimming is only for the test: a subject of three blanks gets the placeholder, while one
    // with a leading blank is shown with it.
    column->addWidget(plainLabel(subject.trimmed().isEmpty() ? QStringLiteral("(без темы)") : subject,
                                 QStringLiteral("letterSubject"), 17, true));
    // Zero stands for a time that is not set, and the row is left out. The creation and sending
    // rows below follow the same rule.
    if (proto.receiving_date_time() != 0) {
        column->addWidget(plainLabel(QStringLiteral("Доставлено ") + dateText(proto.receiving_date_time()),
                                     QStringLiteral("letterDelivered"), 12, false, 0xFF9E9E9E));
    }
    column->addSpacing(16);
    column->addWidget(plainLabel(letter.sender().name(), QStringLiteral("letterSender"), 15, true));
    auto line = [&](const QString& title, const QString& value, const QString& name) {
        column->addWidget(plainLabel(title + QStringLiteral(": ") + value, name));
    };
    line(QStringLiteral("Номер"), letter.regNumber(), QStringLiteral("letterRegNumber"));
    if (proto.creation_date_time() != 0) {
        line(QStringLiteral("Создано"), dateText(proto.creation_date_time()), QStringLiteral("letterCreated"));
    }
    if (proto.sending_date_time() != 0) {
        line(QStringLiteral("Отправлено"), dateText(proto.sending_date_time()), QStringLiteral("letterSent"));
    }
    const QPair<corvane_api::ReceiverType, QString> kinds[] = {{corvane_api::RECEIVER_TO, QStringLiteral("Кому")},
                                                               {corvane_api::RECEIVER_COPY, QStringLiteral("Копия")},
                                                               {corvane_api::RECEIVER_HIDDEN, QStringLiteral("СК")}};
    for (const auto& [kind, title] : kinds) {
        if (letter.getReceiverIds(kind).isEmpty()) continue;
        line(title, letter.getReceiverNames(kind), QStringLiteral("letterReceivers_%1").arg(static_cast<int>(kind)));
    }

    // The flags that decide what is shown are those the dialog was opened with.
    const bool showMessage =
        (!opened_.hasPackedMessage() && !opened_.hasLetterMessageInAttachment()) || opened_.isInAudit();
    // Being in audit overrides both flags. A packed letter in audit therefore shows its message
    // text, yet still no attachments, because the check below has no such exception.
    if (showMessage) {
        column->addSpacing(8);
        column->addWidget(makeDividerLine(Qt::Horizontal, Colors::kGrey));
        QLabel* message = plainLabel(tabsToBlanks(letter.message()), QStringLiteral("letterMessage"));
        message->setAlignment(Qt::AlignJustify | Qt::AlignTop);
        column->addWidget(message);
        column->addWidget(makeDividerLine(Qt::Horizontal, Colors::kGrey));
    }
    if (!opened_.hasPackedMessage()) {
        const QList<Attachment> attachments = letter.attachments();
        if (!attachments.isEmpty()) {
            // One actions object serves every attachment button of one build.
            auto actions = std::make_shared<LetterActions>(letter, nullptr, context_);
            auto* tiles = new QWidget;
            auto* flow = new FlowLayout(tiles, 8);
            for (const Attachment& attachment : attachments) {
                AttachmentWidget::Options options;
                // The flag belongs to the whole letter, so every tile gets the same value.
                options.encrypted = letter.hasEncrypted();
                // The captures are copies: the loop variable is gone by the time of a click, and
                // the shared pointer keeps the actions object alive as long as a tile or the
                // button below needs it.
                options.onDownload = [actions, attachment] { actions->downloadAttachment(attachment); };
                auto* tile = new AttachmentWidget(attachment.name(), attachment.size(), options);
                flow->addWidget(tile);
            }
            column->addWidget(tiles);
            auto* all = new QPushButton(Glyphs::icon(Glyph::kDownload), QStringLiteral("Сохранить все вложения"));
            all->setObjectName(QStringLiteral("saveAllAttachments"));
            all->setAccessibleName(QStringLiteral("Сохранить все вложения"));
            all->setFixedWidth(300);
            all->setFlat(true);
            all->setStyleSheet(
                QStringLiteral("QPushButton { color: %1; background: transparent; text-align: left; border: none; }")
                    .arg(Theme::cssColor(Colors::kAccent)));
            connect(all, &QPushButton::clicked, all,
                    [actions, attachments] { actions->downloadAttachments(attachments); });
            column->addWidget(all);
        }
    }
    // Takes up the spare height, so a short letter stays at the top instead of being spread over
    // the window.
    column->addStretch(1);
    // The body is handed over with its layout already set, as QScrollArea needs in order to size
    // it; the scroll area then owns it.
    scroll->setWidget(body);
    return scroll;
}

} // namespace cvgui
