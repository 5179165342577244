/*
 * Implements the letter editor: a text field with a length limit, a model that holds the edited
 * letter, and the dialog that shows both. Widgets push text, chips and attachment changes into the
 * models, and the models' changed() signals make the dialog rebuild its rows and tiles on the next
 * turn of the event loop. store() is the single way to the service for saving and sending, and it
 * updates the model only after success. New attachments exist in the service before the letter is
 * stored, so closing has to remove those that no letter took. The window's own close and the
 * application's close both go through dismiss(), which asks about unsaved changes, whereas a
 * successful send closes the dialog directly.
 */
#include "home/letter/letter_new_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QTextBlock>
#include <QTimer>

#include "api/corvane_api.h"
#include "api/event_types.h"
#include "api/state_infos.h"
#include "home/letter/letter_page.h"
#include "home/letter/letter_prepare.h"
#include "home/letter_actions/letter_actions.h"
#include "home/model/app_close_handler.h"
#include "theme/glyphs.h"
#include "theme/theme.h"
#include "tools/log.h"
#include "widgets/attachment_widget.h"
#include "widgets/autocomplete_chips_input.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/dynamic_table_view.h"
#include "widgets/flow_layout.h"
#include "widgets/input_controls.h"
#include "widgets/popup_menu.h"
#include "widgets/selectable_list.h"

namespace cvgui {

namespace {

Logger& modelLog()
{
    static Logger log = Log::getByClassName(QStringLiteral("LetterNewDialogModel"));
    return log;
}

Logger& dialogLog()
{
    static Logger log = Log::getByClassName(QStringLiteral("LetterNewDialog"));
    return log;
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Drafts already taken by an editor of this process.
QSet<quint32>& adoptedDrafts()
{
    static QSet<quint32> ids;
    return ids;
}

// Returns a reference to the static pointer, so setFileChooserForTesting() can assign through it.
FileChooser*& testChooser()
{
    static FileChooser* chooser = nullptr;
    return chooser;
}

const QString kSaveFailed = QStringLiteral("Не удалось сохранить черновик. Обратитесь к администратору.");

} // namespace

// ---- LimitedTextEdit ----

LimitedTextEdit::LimitedTextEdit(int maxLength, bool oneLine, QWidget* parent)
    : QPlainTextEdit(parent), maxLength_(maxLength), oneLine_(oneLine)
{
    // Keeps Tab from moving the focus, so that the key reaches keyPressEvent() and becomes a blank
    // there.
    setTabChangesFocus(false);
}

// Counts UTF-16 units, with one for each line break, so an emoji outside the basic plane counts as
// two. fitted() cuts in the same units.
int LimitedTextEdit::length() const
{
    return int(toPlainText().size());
}

// Returns the part of `text` that may be inserted at the cursor. Tabs become blanks, and in a
// one-line field so do line breaks.
QString LimitedTextEdit::fitted(QString text) const
{
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    if (oneLine_) {
        // The pair has to go first; replacing the two characters separately would leave two blanks
        // for one line break.
        text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
        text.replace(QLatin1Char('\r'), QLatin1Char(' '));
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        text.replace(QChar::ParagraphSeparator, QLatin1Char(' '));
        text.replace(QChar::LineSeparator, QLatin1Char(' '));
    }
    const QTextCursor cursor = textCursor();
    const int selected = cursor.selectionEnd() - cursor.selectionStart();
    // Selected text will be replaced, so its length counts as free. With a limit of 10, 8
    // characters present and 3 of them selected, 10 - (8 - 3) = 5 may be inserted. A stored draft
    // may already be over the limit, and then the result is 0 and not negative.
    const int left = qMax(0, maxLength_ - (length() - selected));
    if (text.size() > left) {
        text.truncate(left);
        // Never half of a surrogate pair.
        if (!text.isEmpty() && text.back().isHighSurrogate()) text.chop(1);
    }
    return text;
}

void LimitedTextEdit::keyPressEvent(QKeyEvent* event)
{
    const QString typed = event->text();
    const bool control = event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    const bool lineBreak = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool tab = event->key() == Qt::Key_Tab;
    // Tab, and Enter in a one-line field, insert a blank. It still goes through fitted(), so a
    // full field takes nothing.
    if (!control && (tab || (lineBreak && oneLine_))) {
        insertPlainText(fitted(QStringLiteral(" ")));
        event->accept();
        return;
    }
    // Keys such as Backspace have no printable text and fall through to the base class. Enter is
    // inserted as "\n" because the key event itself carries a carriage return. When the field is
    // full the key is still accepted and simply has no effect.
    if (!control && !typed.isEmpty() && (typed.at(0).isPrint() || lineBreak)) {
        const QString text = fitted(lineBreak ? QStringLiteral("\n") : typed);
        if (!text.isEmpty()) insertPlainText(text);
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// Qt calls this for both pasted and dropped content, so both are held to the limit here. Content
// without text is ignored.
void LimitedTextEdit::insertFromMimeData(const QMimeData* source)
{
    if (!source || !source->hasText()) return;
    const QString text = fitted(source->text());
    if (!text.isEmpty()) insertPlainText(text);
}

void LimitedTextEdit::inputMethodEvent(QInputMethodEvent* event)
{
    // Composed text is held to the same limits as typed text.
    if (!event->commitString().isEmpty()) {
        // The commit string of the original event cannot be cut in place, so a new event is built
        // with the same preedit text, attributes and replacement range. Events without a commit
        // string pass unchanged, as nothing enters the document yet.
        QInputMethodEvent fittedEvent(event->preeditString(), event->attributes());
        fittedEvent.setCommitString(fitted(event->commitString()), event->replacementStart(),
                                    event->replacementLength());
        QPlainTextEdit::inputMethodEvent(&fittedEvent);
        return;
    }
    QPlainTextEdit::inputMethodEvent(event);
}

// ---- LetterNewDialogModel ----

LetterNewDialogModel::LetterNewDialogModel(std::optional<Letter> letter, QList<Attachment> forwarded,
                                           LetterNewDialogContactsModel* contacts, QObject* parent)
    : QObject(parent), letter_(letter ? *letter : Letter()), newAttachments_(std::move(forwarded)), contacts_(contacts)
{
    // The fields are filled directly and not through the setters, so opening a letter does not set
    // the changed flag.
    if (letter) {
        // A stored draft opens whole; prepared texts were cut when prepared.
        subject_ = letter_prep::tabsToBlanks(letter_.subject());
        message_ = letter_prep::tabsToBlanks(letter_.message());
    }
    encrypt_ = EncryptionStateInfo().isEncryptLetters();
    // The application asks each listener whether it may close and waits for the reply. With a
    // closeAction the answer comes from dismiss(), perhaps only after the user has chosen; without
    // one there is no editor to close, and the reply is yes at once.
    AppCloseHandler::instance().addListener(this, [this](AppCloseHandler::Reply reply) {
        if (closeAction) {
            dismiss(context, std::move(reply));
        } else {
            reply(true);
        }
    });
    corvaneApi().subscribeToEvents(this, [this](int type, int value) { onApiEvent(type, value); });
}

// Both registrations are keyed by this object and their closures hold a raw `this`, so neither may
// outlive it.
LetterNewDialogModel::~LetterNewDialogModel()
{
    corvaneApi().unsubscribeFromEvents(this);
    AppCloseHandler::instance().removeListener(this);
}

// The service is asked once and the result is kept for the life of the process. Zero falls back to
// 100000, and the upper bound keeps the value within int: 4000000000 becomes 100000000.
int LetterNewDialogModel::maxMessageLength()
{
    static const int length = [] {
        const quint32 value = corvaneApi().getMaxLenLetterMessage();
        return value == 0 ? 100000 : int(qMin<quint32>(value, 100000000));
    }();
    return length;
}

void LetterNewDialogModel::setSubject(const QString& subject)
{
    // The widget may signal a change although the text is the same; without this test that would
    // count as an unsaved edit.
    if (subject == subject_) return;
    subject_ = subject;
    changed_ = true;
}

void LetterNewDialogModel::setMessage(const QString& message)
{
    if (message == message_) return;
    message_ = message;
    changed_ = true;
}

// The letter's stored attachments without those marked for removal, then the new ones in the order
// they were added. Stored 4, 5, 6 with 5 removed and 9 added gives 4, 6, 9.
QList<Attachment> LetterNewDialogModel::attachments() const
{
    QList<Attachment> all;
    for (quint32 id : letter_.attachmentIds()) {
        if (!removedAttachmentIds_.contains(id)) all.append(corvaneApi().getAttachment(id));
    }
    all.append(newAttachments_);
    return all;
}

// Builds the letter to be stored from a copy of the protobuf message, so letter_ stays untouched
// if the service refuses it. Without changes the texts, receivers and attachments are kept as they
// are.
Letter LetterNewDialogModel::candidate() const
{
    Letter next(std::make_shared<corvane_api::Letter>(letter_.proto()));
    if (anyChange()) {
        next.setSubject(subject_);
        next.setMessage(message_);
        for (const auto& kind : receiverTitleHints()) {
            QList<quint32> ids;
            for (const Contact& contact : contacts_->getReceivers(kind.type)) ids.append(contact.id());
            next.setReceiverIds(kind.type, ids);
        }
        auto* attachmentIds = next.shared()->mutable_attachment_ids();
        // The list is written anew from the stored ids, because letter_ still holds the ones
        // marked for removal.
        attachmentIds->Clear();
        for (quint32 id : letter_.attachmentIds()) {
            if (!removedAttachmentIds_.contains(id)) attachmentIds->Add(id);
        }
        for (const Attachment& attachment : newAttachments_) attachmentIds->Add(attachment.id());
    }
    // Set outside the block above, so switching the encryption mode alone still reaches the stored
    // letter.
    if (encrypt_) {
        next.setEncryptedMode();
    } else {
        next.setDecryptedMode();
    }
    return next;
}

// Saves or sends the candidate. Up to the result nothing in the model changes, so after a failure
// the user still has the whole edit and can try again.
bool LetterNewDialogModel::store(bool send)
{
    const Letter next = candidate();
    const bool result = send ? corvaneApi().sendLetter(next) : corvaneApi().saveLetter(next);
    modelLog().info(QStringLiteral("%1 letter(id=%2) result: %3")
                        .arg(send ? QStringLiteral("Send") : QStringLiteral("Save"), QString::number(letter_.id()),
                             boolText(result)));
    if (!result) return false;
    // Only now is the letter stored with these attachments: the new ones
    // belong to it and the removed ones may go.
    if (!send && next.id() == 0) {
        // A first save has no id yet; it arrives later with a NEW_LETTER event. The creation time
        // and both texts are remembered so that onApiEvent() can recognise the letter. Sending
        // needs no such record, since the editor closes after it.
        pending_ = PendingFirstSave{next.proto().creation_date_time(), next.proto().subject(), next.proto().message()};
    }
    letter_ = next;
    // From here these attachments belong to the stored letter. Emptying the list keeps onDismiss()
    // from deleting them.
    newAttachments_.clear();
    for (quint32 id : removedAttachmentIds_) corvaneApi().removeAttachment(id);
    removedAttachmentIds_.clear();
    changed_ = false;
    contacts_->clearChanged();
    return true;
}

// Leaves the editor open and shows no message itself; the callers tell the user about a false
// result.
bool LetterNewDialogModel::onSaveDraft()
{
    modelLog().debug(QStringLiteral("[USER] Save draft letter(id=%1) pressed").arg(letter_.id()));
    return store(false);
}

bool LetterNewDialogModel::withinSizeLimit()
{
    modelLog().debug(QStringLiteral("Check size of attachments for letter(id=%1)").arg(letter_.id()));
    return letter_prep::withinSizeLimit(letter_prep::totalSize(attachments()));
}

// Checks the receivers, then the size, then the subject, and stops at the first problem. `close`
// runs only after the service has accepted the letter.
void LetterNewDialogModel::onSend(QWidget* context, std::function<void()> close)
{
    if (!contacts_->checkReceivers(true)) {
        // checkReceivers() only sets the error text, so the redraw has to be requested here.
        contacts_->notify();
        return;
    }
    if (!withinSizeLimit()) {
        showMessageDialog(kAttachmentsTooLargeMessage, context);
        return;
    }
    modelLog().debug(QStringLiteral("[USER] Send letter(id=%1) pressed").arg(letter_.id()));
    // The confirmation may be answered after the dialog is gone. The guarded pointers make sending
    // do nothing in that case.
    QPointer<LetterNewDialogModel> self(this);
    QPointer<QWidget> where(context);
    const auto send = [self, where, close] {
        if (!self) return;
        if (self->store(true)) {
            if (close) close();
            return;
        }
        // Everything stays in the editor, so the user may try again or save.
        showMessageDialog(QStringLiteral("Не удалось отправить письмо. Обратитесь к администратору."), where);
    };
    if (!subject_.isEmpty()) {
        send();
        return;
    }
    ConfirmationOptions options;
    options.windowWidth = 300;
    // Copied for the log, so the refusal branch does not have to touch the model.
    const quint32 id = letter_.id();
    showConfirmationDialog(
        QStringLiteral("Отправить это письмо без темы?"), context,
        [send, id](std::optional<bool> answer) {
            if (answer != std::optional<bool>(true)) {
                modelLog().debug(QStringLiteral("[USER] Sending letter(id=%1) without subject cancelled").arg(id));
                return;
            }
            send();
        },
        options);
}

void LetterNewDialogModel::onAddAttachments(FileChooser& chooser, QWidget* parent)
{
    if (pickerOpen_) {
        modelLog().debug(QStringLiteral("File picker is already opened"));
        return;
    }
    modelLog().debug(QStringLiteral("Attach file pressed"));
    // Set before the chooser is called, because its callback clears it. Set afterwards, it would
    // stay on if the callback ran before the call returned, and the button would refuse to open
    // the chooser again.
    pickerOpen_ = true;
    QPointer<LetterNewDialogModel> self(this);
    const bool opened =
        chooser.chooseOpenFiles(parent, QStringLiteral("Выберите файлы"), [self](const QStringList& paths) {
            if (!self) return;
            self->pickerOpen_ = false;
            if (paths.isEmpty()) {
                modelLog().debug(QStringLiteral("Files attachment cancelled"));
                return;
            }
            modelLog().debug(QStringLiteral("File attachments selected: [%1]").arg(paths.join(QStringLiteral(", "))));
            bool failed = false;
            for (const QString& path : paths) {
                const Attachment attachment = corvaneApi().createAttachment(path);
                // An id of 0 means the service did not create the attachment. The loop goes on, so
                // if the second of three files fails, the first and third are still added and one
                // error is shown.
                if (attachment.id() != 0) {
                    self->newAttachments_.append(attachment);
                } else {
                    modelLog().error(QStringLiteral("Failed to add file attachment %1").arg(path));
                    failed = true;
                }
            }
            // A later selection without failures also clears the error of an earlier one.
            self->attachError_ = failed ? QStringLiteral("Не удалось добавить файл вложения. Проверьте наличие "
                                                         "свободного места на диске и права доступа")
                                        : QString();
            self->changed_ = true;
            emit self->changed();
        });
    // If the chooser did not open, the flag has to be dropped here so that the next press can try
    // again.
    if (!opened) {
        pickerOpen_ = false;
        modelLog().error(QStringLiteral("Failed to open the file chooser"));
    }
}

// A new attachment is in no stored letter yet, so it is removed from the service at once. A stored
// one is only noted and goes after the next successful store; until then, closing without saving
// leaves the stored letter complete.
void LetterNewDialogModel::onClearAttachment(quint32 id)
{
    attachError_.clear();
    bool isNew = false;
    for (int i = 0; i < newAttachments_.size(); ++i) {
        if (newAttachments_[i].id() == id) {
            newAttachments_.removeAt(i);
            isNew = true;
            break;
        }
    }
    if (isNew) {
        corvaneApi().removeAttachment(id);
    } else if (!removedAttachmentIds_.contains(id)) {
        removedAttachmentIds_.append(id);
    }
    changed_ = true;
    emit changed();
}

void LetterNewDialogModel::changeEncryptMode()
{
    encrypt_ = !encrypt_;
    modelLog().debug(QStringLiteral("[USER] Encryption letter pressed (value=%1)").arg(boolText(encrypt_)));
}

// Closes the editor, asking first if there are unsaved changes. `reply` gets true when closing may
// go on and false when the editor stays open.
void LetterNewDialogModel::dismiss(QWidget* context, std::function<void(bool)> reply)
{
    const auto close = [this] { onDismiss(closeAction); };
    if (!anyChange()) {
        close();
        reply(true);
        return;
    }
    ConfirmationOptions options;
    options.windowWidth = 300;
    QPointer<LetterNewDialogModel> self(this);
    QPointer<QWidget> where(context);
    showConfirmationDialog(
        QStringLiteral("Сохранить изменения?"), context,
        [self, where, reply](std::optional<bool> answer) {
            // With the model gone there is no editor left to hold up the closing.
            if (!self) {
                reply(true);
                return;
            }
            // No answer means the user neither saved nor discarded, so the editor stays and an
            // application close is held back.
            if (!answer) {
                reply(false);
                return;
            }
            if (*answer) {
                // A successful save has emptied the list of new attachments, so onDismiss() then
                // removes nothing. After a failed save it must not run, since it would delete
                // files the user still sees in the editor.
                if (self->onSaveDraft()) {
                    self->onDismiss(self->closeAction);
                    reply(true);
                } else {
                    // The editor stays open with everything in it.
                    showMessageDialog(kSaveFailed, where);
                    reply(false);
                }
                return;
            }
            modelLog().debug(QStringLiteral("[USER] Letter(id=%1) changes dismissed").arg(self->letter_.id()));
            self->onDismiss(self->closeAction);
            reply(true);
        },
        options);
}

// New attachments still listed here were never taken by a stored letter, so they are removed from
// the service before the window goes.
void LetterNewDialogModel::onDismiss(const std::function<void()>& close)
{
    modelLog().debug(QStringLiteral("[USER] Letter(id=%1) editor closed").arg(letter_.id()));
    for (const Attachment& attachment : newAttachments_) corvaneApi().removeAttachment(attachment.id());
    newAttachments_.clear();
    if (close) close();
}

// Gives a draft saved for the first time its id. The event carries only a number, so the letter is
// fetched and matched by type, creation time, subject and message; other new letters are ignored.
void LetterNewDialogModel::onApiEvent(int type, int value)
{
    if (type != event::NEW_LETTER || letter_.id() != 0 || !pending_ || value <= 0) return;
    const quint32 id = quint32(value);
    // Two editors may have saved identical drafts. An id taken by one is skipped by the other, so
    // they do not end up editing the same letter.
    if (adoptedDrafts().contains(id)) return;
    const Letter stored = corvaneApi().getLetter(id);
    if (stored.type() != corvane_api::LETTER_OUTGOING_DRAFT) return;
    if (stored.proto().creation_date_time() != pending_->creationTime ||
        stored.proto().subject() != pending_->subject || stored.proto().message() != pending_->message) {
        return;
    }
    modelLog().debug(QStringLiteral("[API EVENT] Draft letter(id=0->%1) saved").arg(id));
    adoptedDrafts().insert(id);
    pending_.reset();
    // The edited subject and message are separate fields, so text typed between the save and this
    // event is kept.
    letter_ = stored;
}

// ---- LetterNewDialog ----

LetterNewDialog::LetterNewDialog(QWidget* mainWindow, std::optional<Letter> letter, QList<Attachment> forwarded,
                                 FileChooser* chooser)
    : DialogWindow(mainWindow), chooser_(chooser ? chooser : (testChooser() ? testChooser() : &FileChooser::standard()))
{
    setObjectName(QStringLiteral("letterNewDialog"));
    setAccessibleName(QStringLiteral("Новое письмо"));
    provider_ = new ContactsApiProvider(this);
    // The contacts model needs the receivers, while the letter itself is moved into the letter
    // model below, so the closure works on its own copy.
    std::optional<Letter> given = letter;
    contactsModel_ = new LetterNewDialogContactsModel(
        provider_->contacts().contacts(),
        [given](corvane_api::ReceiverType type) {
            QList<Contact> receivers;
            if (!given) return receivers;
            for (quint32 id : given->getReceiverIds(type)) {
                const Contact contact = ContactsApi::instance().getContact(id);
                // A contact that comes back with a different id is not in the address book. The
                // substitute keeps the receiver's id, which would otherwise be lost on the next
                // save.
                receivers.append(contact.id() == id ? contact : LetterNewDialogContactsModel::unknownReceiver(id));
            }
            return receivers;
        },
        this);
    // A change in the address book replaces the contacts and repeats the receiver check while the
    // editor is open.
    connect(provider_, &ContactsApiProvider::changed, contactsModel_,
            [this] { contactsModel_->updateContacts(provider_->contacts().contacts()); });
    model_ = new LetterNewDialogModel(std::move(letter), std::move(forwarded), contactsModel_, this);
    model_->closeAction = [this] { closeNow(); };
    model_->context = this;
    connect(model_, &LetterNewDialogModel::changed, this, [this] {
        // The signal may come from a handler of a widget that the rebuild replaces, so the work
        // waits until that handler has returned. With `this` as the context the call is dropped if
        // the dialog is destroyed first.
        QTimer::singleShot(0, this, [this] {
            rebuildHeader();
            rebuildAttachments();
        });
    });
    connect(contactsModel_, &LetterNewDialogContactsModel::changed, this,
            [this] { QTimer::singleShot(0, this, [this] { rebuildReceivers(); }); });
}

LetterNewDialog* LetterNewDialog::openEditor(QWidget* mainWindow, std::optional<Letter> letter,
                                             QList<Attachment> forwarded)
{
    auto* dialog = new LetterNewDialog(mainWindow, std::move(letter), std::move(forwarded));
    dialog->showDialog();
    return dialog;
}

// The chooser is picked in the constructor, so this affects dialogs created afterwards. One passed
// to the constructor takes precedence, and null brings back the standard chooser.
void LetterNewDialog::setFileChooserForTesting(FileChooser* chooser)
{
    testChooser() = chooser;
}

QWidget* LetterNewDialog::onBuild()
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("letterNewScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    QWidget* content = buildLetterSheet(QStringLiteral("letterNewContent"), 12);
    // The cast relies on buildLetterSheet() giving the content a QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(content->layout());

    // Header.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    title_ = new QLabel;
    title_->setObjectName(QStringLiteral("letterNewTitle"));
    title_->setTextFormat(Qt::PlainText);
    QFont titleFont = Theme::font(TextStyle::MediumTitle);
    titleFont.setPixelSize(17);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    header->addWidget(title_, 1);
    auto* send = new QPushButton(Glyphs::icon(Glyph::kSend), QStringLiteral("Отправить"));
    send->setObjectName(QStringLiteral("letterNewSend"));
    send->setAccessibleName(QStringLiteral("Отправить"));
    send->setFlat(true);
    send->setCursor(Qt::PointingHandCursor);
    Glyphs::mark(send, Glyph::kSend);
    // A successful send goes straight to closeNow(), past the question about unsaved changes.
    connect(send, &QPushButton::clicked, this, [this] { model_->onSend(this, [this] { closeNow(); }); });
    header->addWidget(send);
    auto* attach = new QPushButton(QStringLiteral("Вложить файл"));
    attach->setObjectName(QStringLiteral("letterNewAttach"));
    attach->setAccessibleName(QStringLiteral("Вложить файл"));
    attach->setFlat(true);
    attach->setCursor(Qt::PointingHandCursor);
    connect(attach, &QPushButton::clicked, this, [this] { model_->onAddAttachments(*chooser_, this); });
    header->addWidget(attach);
    for (QPushButton* b : {send, attach}) {
        b->setStyleSheet(
            QStringLiteral("QPushButton { color: %1; background: transparent; border: none; padding: 4px 6px; }")
                .arg(Theme::cssColor(Colors::kAccent)));
    }
    PopupMenuEntries entries;
    entries << makeMenuEntry(PopupMenuEntryType::Button, QStringLiteral("Сохранить черновик"),
                             [this](PopupMenuEntryState) {
                                 if (!model_->onSaveDraft()) showMessageDialog(kSaveFailed, this);
                             });
    entries << makeMenuEntry(PopupMenuEntryType::Divider, QString());
    entries << makeMenuEntry(PopupMenuEntryType::CheckBox, QStringLiteral("Уведомить о доставке"), {},
                             PopupMenuEntryState::Selected, 0, false);
    entries << makeMenuEntry(PopupMenuEntryType::CheckBox, QStringLiteral("Уведомить о прочтении"), {},
                             PopupMenuEntryState::Selected, 0, false);
    // The handler flips the model's mode and ignores the entry's state, so the box has to start
    // from the model's value; otherwise the two would stay opposite.
    entries << makeMenuEntry(
        PopupMenuEntryType::CheckBox, QStringLiteral("Сохранить письмо в зашифрованном виде"),
        [this](PopupMenuEntryState) { model_->changeEncryptMode(); },
        model_->isEncryptLetter() ? PopupMenuEntryState::Selected : PopupMenuEntryState::Unselected);
    menu_ = new PopupMenu(entries);
    menu_->setObjectName(QStringLiteral("letterNewMenu"));
    menu_->setAccessibleName(QStringLiteral("Меню письма"));
    header->addWidget(menu_);
    column->addLayout(header);

    // Subject and receivers.
    auto* box = new QWidget;
    box->setObjectName(QStringLiteral("letterNewFields"));
    // Makes a plain QWidget paint its style sheet background. The rule below selects by object
    // name, so the colour does not spread to the child widgets.
    box->setAttribute(Qt::WA_StyledBackground);
    box->setStyleSheet(
        QStringLiteral("#letterNewFields { background: %1; }").arg(Theme::cssColor(Colors::kBoxBackground)));
    auto* boxColumn = new QVBoxLayout(box);
    boxColumn->setContentsMargins(8, 8, 8, 8);
    boxColumn->setSpacing(6);
    auto* subjectRow = new QHBoxLayout;
    auto* subjectLabel = new QLabel(QStringLiteral("Тема"));
    subjectLabel->setFixedWidth(50);
    subjectLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    subjectRow->addWidget(subjectLabel);
    subject_ = new LimitedTextEdit(LetterNewDialogModel::kMaxSubjectLength, true);
    subject_->setObjectName(QStringLiteral("letterNewSubject"));
    subject_->setAccessibleName(QStringLiteral("Тема"));
    subject_->setPlaceholderText(QStringLiteral("Укажите тему письма"));
    subject_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    subject_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The text is set before textChanged is connected, so filling the field is not taken for an
    // edit. The message field below follows the same order.
    subject_->setPlainText(model_->subject());
    subject_->moveCursor(QTextCursor::End);
    DefaultShortcuts::install(subject_);
    connect(subject_, &QPlainTextEdit::textChanged, this, [this] {
        model_->setSubject(subject_->toPlainText());
        adjustSubjectHeight();
    });
    subjectRow->addWidget(subject_, 1);
    boxColumn->addLayout(subjectRow);
    receiversBox_ = new QWidget;
    receiversBox_->setObjectName(QStringLiteral("letterNewReceivers"));
    receiversLayout_ = new QVBoxLayout(receiversBox_);
    receiversLayout_->setContentsMargins(0, 0, 0, 0);
    receiversLayout_->setSpacing(6);
    boxColumn->addWidget(receiversBox_);
    column->addWidget(box);

    // Message.
    message_ = new LimitedTextEdit(LetterNewDialogModel::maxMessageLength(), false);
    message_->setObjectName(QStringLiteral("letterNewMessage"));
    message_->setAccessibleName(QStringLiteral("Сообщение"));
    message_->setPlaceholderText(QStringLiteral("Добавьте сообщение"));
    message_->setPlainText(model_->message());
    const int line = message_->fontMetrics().lineSpacing();
    // Between 8 and 12 lines plus 12 pixels: a line spacing of 16 gives a height from 140 to 204.
    message_->setMinimumHeight(line * 8 + 12);
    message_->setMaximumHeight(line * 12 + 12);
    DefaultShortcuts::install(message_);
    connect(message_, &QPlainTextEdit::textChanged, this, [this] {
        model_->setMessage(message_->toPlainText());
        updateCounter();
    });
    column->addWidget(message_);
    counter_ = new QLabel;
    counter_->setObjectName(QStringLiteral("letterNewCounter"));
    counter_->setAlignment(Qt::AlignRight);
    column->addWidget(counter_);

    // Attachments.
    attachmentsBox_ = new QWidget;
    attachmentsBox_->setObjectName(QStringLiteral("letterNewAttachments"));
    attachmentsLayout_ = new QVBoxLayout(attachmentsBox_);
    attachmentsLayout_->setContentsMargins(0, 0, 0, 0);
    column->addWidget(attachmentsBox_);
    column->addStretch(1);
    scroll->setWidget(content);

    // The changed() signals report later changes only, so the first content is filled in here once
    // the widgets exist.
    rebuildHeader();
    rebuildReceivers();
    rebuildAttachments();
    updateCounter();
    adjustSubjectHeight();
    return scroll;
}

void LetterNewDialog::rebuildHeader()
{
    if (title_) title_->setText(QStringLiteral("Новое письмо ") + model_->regNumber());
}

// Fits the subject field to its text, from one to three lines. The height reported for a
// QPlainTextEdit document is a number of lines, not pixels. With a spacing of 16, two lines, a
// margin of 4 and a frame of 1, the height is 32 + 10 + 2 = 44.
void LetterNewDialog::adjustSubjectHeight()
{
    if (!subject_) return;
    const int lines = qBound(1, int(subject_->document()->size().height()), 3);
    const int margins = int(subject_->document()->documentMargin() * 2) + subject_->frameWidth() * 2;
    subject_->setFixedHeight(subject_->fontMetrics().lineSpacing() * lines + margins + 2);
    // Beyond three lines the text scrolls.
    subject_->setVerticalScrollBarPolicy(subject_->document()->size().height() > 3 ? Qt::ScrollBarAsNeeded
                                                                                   : Qt::ScrollBarAlwaysOff);
}

void LetterNewDialog::updateCounter()
{
    if (!counter_) return;
    const int current = message_->length();
    const int max = message_->maxLength();
    // The counter appears when fewer than 10 characters are left. With a limit of 100 it is hidden
    // at 90, shown in the accent colour from 91 and in the error colour from 100.
    if (current + 10 > max) {
        counter_->setText(QStringLiteral("%1/%2").arg(current).arg(max));
        counter_->setStyleSheet(
            QStringLiteral("color: %1;").arg(Theme::cssColor(current >= max ? Colors::kError : Colors::kAccent)));
        counter_->show();
    } else {
        counter_->clear();
        counter_->hide();
    }
}

// Discards the rows and builds them again from the contacts model: a row for each expanded kind,
// then the error, then links for the kinds still collapsed. Text typed but not yet turned into a
// chip is not carried over.
void LetterNewDialog::rebuildReceivers()
{
    if (!receiversLayout_) return;
    QString focusedKind;
    while (QLayoutItem* item = receiversLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            // The focus has to be looked up before the row is hidden, because hiding moves it
            // elsewhere. The row's kind is remembered so that the new row can take the focus back.
            if (w->isAncestorOf(QApplication::focusWidget())) focusedKind = w->property("receiverKind").toString();
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    QStringList collapsed;
    for (const auto& kind : receiverTitleHints()) {
        if (!contactsModel_->isReceiversFieldExpanded(kind.type)) continue;
        auto* row = new QWidget;
        row->setProperty("receiverKind", kind.title);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        const corvane_api::ReceiverType type = kind.type;
        auto* label = new TextUnderlinedOnHover(kind.title, [this, type] { selectContacts(type); });
        label->setObjectName(QStringLiteral("receiversLabel%1").arg(int(type)));
        label->setAccessibleName(kind.title + QStringLiteral(": выбрать из адресной книги"));
        label->setFixedWidth(50);
        rowLayout->addWidget(label, 0, Qt::AlignTop);
        AutocompleteChipsInput::Options options;
        options.hintText = kind.hint;
        for (const Contact& contact : contactsModel_->getReceivers(type))
            options.chips.append(QVariant::fromValue(contact));
        options.displayStringForOption = [](const QVariant& value) {
            return LetterNewDialogContactsModel::displayName(value.value<Contact>());
        };
        // Finds contacts by a part of the name, ignoring case, and leaves out those already chosen
        // in any field. It asks the model at the time of typing, so address book updates count.
        // Empty input matches every remaining contact.
        options.optionsBuilder = [this](const QString& typed) {
            QList<QVariant> found;
            const QString needle = typed.toLower();
            for (const Contact& contact : contactsModel_->getAllContactsExceptReceivers()) {
                if (contact.name().toLower().contains(needle)) found.append(QVariant::fromValue(contact));
            }
            return found;
        };
        options.onChipAdded = [this, type](const QVariant& value) {
            contactsModel_->onReceiverAdded(type, value.value<Contact>());
        };
        options.onChipDeleted = [this, type](const QVariant& value) {
            contactsModel_->onReceiverDeleted(type, value.value<Contact>());
        };
        auto* input = new AutocompleteChipsInput(options);
        input->setObjectName(QStringLiteral("receiversInput%1").arg(int(type)));
        input->setAccessibleName(kind.title);
        input->input()->setObjectName(QStringLiteral("receiversText%1").arg(int(type)));
        input->input()->setAccessibleName(kind.title);
        rowLayout->addWidget(input, 1);
        receiversLayout_->addWidget(row);
        if (focusedKind == kind.title) input->input()->setFocus();
    }
    if (!contactsModel_->errorText().isEmpty()) {
        auto* error = new QLabel;
        error->setObjectName(QStringLiteral("receiversError"));
        error->setTextFormat(Qt::PlainText);
        error->setWordWrap(true);
        error->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::cssColor(Colors::kError)));
        const QFontMetrics metrics(error->font());
        QString text = contactsModel_->errorText();
        // At most two lines.
        const int width = qMax(200, receiversBox_->width() - 60);
        if (metrics.horizontalAdvance(text) > width * 2)
            text = metrics.elidedText(text, Qt::ElideRight, width * 2 - 20);
        error->setText(text);
        error->setAccessibleName(text);
        receiversLayout_->addWidget(error);
    }
    auto* links = new QWidget;
    auto* linksLayout = new QHBoxLayout(links);
    linksLayout->setContentsMargins(50, 0, 0, 0);
    linksLayout->setSpacing(8);
    bool anyLink = false;
    for (const auto& kind : receiverTitleHints()) {
        if (contactsModel_->isReceiversFieldExpanded(kind.type)) continue;
        const corvane_api::ReceiverType type = kind.type;
        auto* link = new TextUnderlinedOnHover(kind.title, [this, type] {
            // The expansion leads to a rebuild that discards this very link, so it is put off
            // until the click handler has returned.
            QTimer::singleShot(0, this, [this, type] { contactsModel_->setReceiversFieldExpanded(type); });
        });
        link->setObjectName(QStringLiteral("receiversShow%1").arg(int(type)));
        link->setAccessibleName(QStringLiteral("Показать поле «%1»").arg(kind.title));
        linksLayout->addWidget(link);
        anyLink = true;
    }
    linksLayout->addStretch(1);
    if (anyLink) {
        receiversLayout_->addWidget(links);
    } else {
        // Never placed in a layout, the container has no parent that would delete it.
        delete links;
    }
}

// Shows the model's present attachments as tiles, with the last attaching error below them. Old
// tiles are hidden at once but deleted later, since one of their handlers may still be on the
// stack.
void LetterNewDialog::rebuildAttachments()
{
    if (!attachmentsLayout_) return;
    while (QLayoutItem* item = attachmentsLayout_->takeAt(0)) {
        if (QWidget* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    const QList<Attachment> attachments = model_->attachments();
    if (!attachments.isEmpty()) {
        auto* tiles = new QWidget;
        tiles->setObjectName(QStringLiteral("letterNewTiles"));
        auto* flow = new FlowLayout(tiles, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const Attachment& attachment : attachments) {
            AttachmentWidget::Options options;
            const quint32 id = attachment.id();
            // The id is captured by value, as the loop variable ends with its round. The removal
            // is delayed because it makes the tiles, this one included, be rebuilt.
            options.onDelete = [this, id] {
                QTimer::singleShot(0, this, [this, id] { model_->onClearAttachment(id); });
            };
            auto* tile = new AttachmentWidget(attachment.name(), attachment.size(), options);
            tile->setProperty("attachmentId", id);
            flow->addWidget(tile);
        }
        attachmentsLayout_->addWidget(tiles);
    }
    if (!model_->attachError().isEmpty()) {
        auto* error = new QLabel(model_->attachError());
        error->setObjectName(QStringLiteral("attachError"));
        error->setTextFormat(Qt::PlainText);
        error->setWordWrap(true);
        error->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::cssColor(Colors::kError)));
        attachmentsLayout_->addWidget(error);
    }
}

void LetterNewDialog::selectContacts(corvane_api::ReceiverType type)
{
    dialogLog().debug(QStringLiteral("[USER] Contacts selection pressed"));
    const QList<Contact> offered = contactsModel_->getAllContactsExceptReceivers();
    QStringList names;
    for (const Contact& contact : offered) names.append(contact.name());
    QPointer<LetterNewDialog> self(this);
    // The list answers with positions, so the closure keeps the same `offered` list that supplied
    // the names; asking the model again could shift them after an address book update. With three
    // contacts offered, positions 0, 2 and 7 give the first and the third.
    SelectableList::dialog(mainWindowOf(this), QStringLiteral("Адресная книга"), names, QStringLiteral("Имя контакта"),
                           [self, offered, type](const QList<int>& positions) {
                               if (!self) return;
                               QList<Contact> chosen;
                               for (int position : positions) {
                                   if (position >= 0 && position < offered.size()) chosen.append(offered[position]);
                               }
                               self->contactsModel_->onReceiversSelectedViaAddrbook(type, chosen);
                           });
}

// The reply is ignored because dismiss() closes the window itself through closeAction when it may.
void LetterNewDialog::onClose()
{
    if (closing_) return;
    model_->dismiss(this, [](bool) {});
}

// Closes without asking. The flag is set first, so a repeated or nested close returns at once, and
// the listener is removed so that an application close no longer consults this editor. The base
// method is named explicitly, since a plain onClose() would come back to this class and its
// question.
void LetterNewDialog::closeNow()
{
    if (closing_) return;
    closing_ = true;
    model_->closeAction = nullptr;
    AppCloseHandler::instance().removeListener(model_);
    DialogWindow::onClose();
}

} // namespace cvgui
