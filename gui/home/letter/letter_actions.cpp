/*
 * Builds the menus for one letter and for a selection, and holds the handlers their entries run.
 * The two entry builders turn a letter's state into a list of titled callbacks, which LetterMenu
 * and LettersMenu show either as a button or at a point. menuActions() ties those callbacks to a
 * shared LetterActions, so the object lives as long as an entry can still call it. Replying and
 * forwarding prepare a new letter and pass it to the editor over the main window, while sending
 * checks attachment size, receivers and subject in that order before it calls the service.
 */
#include "home/letter/letter_actions.h"

#include <QMenu>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "home/letter/letter_new_dialog.h"
#include "home/letter/letter_prepare.h"
#include "tools/log.h"
#include "widgets/confirmation_dialog.h"

namespace cvgui {

namespace {

Logger& actionsLog()
{
    static Logger log = Log::getByClassName(QStringLiteral("LetterActions"));
    return log;
}

QString idText(const Letter& letter)
{
    return QString::number(letter.id());
}

QString contactName(quint32 id)
{
    return ContactsApi::instance().getContact(id).name();
}

// Shows a notice with a single closing button. The negative button is dropped and the callback is
// left empty because nothing depends on the answer.
void showMessage(const QString& text, QWidget* context)
{
    ConfirmationOptions options;
    options.positiveButton = QStringLiteral("Закрыть");
    options.negativeButton = std::nullopt;
    showConfirmationDialog(text, context, {}, options);
}

} // namespace

// Entries come in a fixed order, and a group gets its divider only if it added something, found by
// comparing the list's size before and after. A draft outside audit that cannot be sent adds
// nothing to the first group, so its menu starts with the move entry and not with a divider.
PopupMenuEntries makeLetterMenuEntries(const Letter& letter, const LetterMenuActions& a)
{
    PopupMenuEntries entries;
    const bool draftOrAudit = letter.isDraft() || letter.isInAudit();
    const auto button = [&entries](const QString& title, std::function<void()> run) {
        entries.append(makeMenuEntry(PopupMenuEntryType::Button, title, [run](PopupMenuEntryState) {
            // An unset callback leaves a visible entry that does nothing; calling an empty
            // std::function would throw std::bad_function_call.
            if (run) run();
        }));
    };
    const auto divider = [&entries] { entries.append(makeMenuEntry(PopupMenuEntryType::Divider, QString())); };
    // Marks an unread letter with `read` before its own operation.
    const auto marking = [&letter, &a](bool read, std::function<void()> run) {
        // The unread state is read while the menu is built, and the returned closure holds copies
        // of the flag and of both callbacks. It must not use `letter` or `a` itself, because those
        // references end with the builder while the entry runs later.
        const bool unread = letter.isIncomingUnread();
        return [unread, read, run, mark = a.onMarkAsRead] {
            if (unread && mark) mark(read);
            if (run) run();
        };
    };

    const int beforeStep1 = int(entries.size());
    if (draftOrAudit) {
        if (letter.isSendable()) button(QStringLiteral("Отправить"), a.onSend);
    } else {
        button(QStringLiteral("Ответить"), marking(true, a.onReply));
        button(QStringLiteral("Ответить всем"), marking(true, a.onReplyAll));
        button(QStringLiteral("Переслать"), marking(true, a.onForward));
    }
    if (entries.size() > beforeStep1) divider();

    if (!letter.isInAudit()) {
        // marking() hands this value to onMarkAsRead if the letter was unread: true for the two
        // incoming types, false for the rest.
        const bool readState =
            letter.type() == corvane_api::LETTER_INCOMING || letter.type() == corvane_api::LETTER_INCOMING_AUDIT;
        button(QStringLiteral("Переместить"), marking(readState, a.onMove));
        // One of the two opposite operations is offered, by whether the letter holds encrypted
        // content now.
        if (letter.hasEncrypted()) {
            button(QStringLiteral("Расшифровать"), marking(readState, a.onDecryption));
        } else {
            button(QStringLiteral("Зашифровать"), marking(readState, a.onEncryption));
        }
    }

    const int beforeStep4 = int(entries.size());
    if (letter.isIncoming()) {
        const bool unread = letter.isIncomingUnread();
        const auto mark = a.onMarkAsRead;
        // The title and the argument come from the same flag, and the argument is the state
        // wanted, not the present one: an unread letter calls mark(true), a read one mark(false).
        button(unread ? QStringLiteral("Пометить как прочитанное") : QStringLiteral("Пометить как непрочитанное"),
               [mark, unread] {
                   if (mark) mark(unread);
               });
    } else if (letter.hasReceivers() && !letter.isDraft()) {
        // Reached by letters that are not incoming, are not drafts and have receivers.
        button(QStringLiteral("Отчет по получателям"), a.onReceiversReport);
    }
    if (entries.size() > beforeStep4) divider();

    // Added whatever the letter's kind, so the returned list is never empty.
    button(QStringLiteral("Печать"), marking(true, a.onPrint));
    if (!letter.isInAudit()) button(QStringLiteral("Удалить"), a.onRemove);
    return entries;
}

PopupMenuEntries makeLettersMenuEntries(const std::function<void()>& onMove)
{
    return {makeMenuEntry(PopupMenuEntryType::Button, QStringLiteral("Переместить"), [onMove](PopupMenuEntryState) {
        if (onMove) onMove();
    })};
}

// ---- LetterActions ----

LetterActions::LetterActions(Letter letter, std::shared_ptr<ItemHandlers> handlers, QWidget* context)
    : letter_(std::move(letter)), handlers_(std::move(handlers)), context_(context)
{
}

// The QPointer reads as null once the context widget is destroyed, so callers must be ready for a
// null window.
QWidget* LetterActions::mainWindow() const
{
    return context_ ? mainWindowOf(context_) : nullptr;
}

// `self` must own this very object. Every closure holds a share of it, so the result must not be
// stored inside the object: that would make a cycle which is never freed.
LetterMenuActions LetterActions::menuActions(const std::shared_ptr<LetterActions>& self) const
{
    LetterMenuActions a;
    a.onSend = [self] { self->onSend(); };
    a.onReply = [self] { self->onReply(); };
    a.onReplyAll = [self] { self->onReplyAll(); };
    a.onForward = [self] { self->onForward(); };
    a.onMove = [self] { self->onMove(); };
    a.onEncryption = [self] { self->onEncryption(); };
    a.onDecryption = [self] { self->onDecryption(); };
    a.onMarkAsRead = [self](bool read) { self->onMarkAsRead(read); };
    a.onReceiversReport = [self] { self->onReceiversReport(); };
    a.onPrint = [self] { self->onPrint(); };
    a.onRemove = [self] { self->onRemove(); };
    return a;
}

// Common last step of reply, reply to all and forward. Without a window it logs an error and opens
// nothing.
void LetterActions::openEditor(const Letter& prepared, const QList<Attachment>& forwarded)
{
    QWidget* window = mainWindow();
    if (!window) {
        actionsLog().error(QStringLiteral("No window to open the letter editor over"));
        return;
    }
    LetterNewDialog::openEditor(window, prepared, forwarded);
}

// Sends the letter as stored, without the editor. Oversized attachments or an unavailable receiver
// end the attempt with a notice; an empty subject needs the user's consent first.
void LetterActions::onSend()
{
    actionsLog().debug(QStringLiteral("[USER] Send letter(id=%1) pressed").arg(idText(letter_)));
    actionsLog().debug(QStringLiteral("Check size of attachments for letter(id=%1)").arg(idText(letter_)));
    if (!letter_prep::withinSizeLimit(letter_prep::totalSize(letter_.attachments()))) {
        actionsLog().error(QStringLiteral("Attachment size exceeded for letter(id=%1) ").arg(idText(letter_)));
        showMessage(QStringLiteral("Общий размер письма со всеми вложениями не должен превышать 2 ГБ"), context_);
        return;
    }
    // The ids are gathered once, so each receiver costs one hash lookup and not a walk through the
    // address book.
    QSet<quint32> known;
    for (const Contact& contact : ContactsApi::instance().contacts()) known.insert(contact.id());
    // The first receiver missing from the address book stops the sending, so the user sees one
    // notice however many are missing.
    for (quint32 id : letter_.getReceiverIds(corvane_api::RECEIVER_ANY)) {
        if (!known.contains(id)) {
            actionsLog().debug(QStringLiteral("[USER] Sending letter(id=%1) cancelled due to unavailable receivers")
                                   .arg(idText(letter_)));
            showMessage(QStringLiteral("Отправка письма некоторым получателям невозможна, отредактируйте список "
                                       "получателей"),
                        context_);
            return;
        }
    }
    // The closure below may run after the confirmation is answered, when this object may be gone.
    // It therefore holds its own Letter and a guarded widget pointer and does not capture `this`.
    const Letter letter = letter_;
    QPointer<QWidget> context = context_;
    const auto send = [letter, context] {
        const bool result = corvaneApi().sendLetter(letter);
        actionsLog().info(QStringLiteral("Send letter(id=%1) result: %2")
                              .arg(idText(letter), result ? QStringLiteral("true") : QStringLiteral("false")));
        if (!result) showMessage(QStringLiteral("Не удалось отправить письмо. Обратитесь к администратору."), context);
    };
    if (!letter_prep::tabsToBlanks(letter_.subject()).isEmpty()) {
        send();
        return;
    }
    ConfirmationOptions options;
    options.windowWidth = 300;
    showConfirmationDialog(
        QStringLiteral("Отправить это письмо без темы?"), context_,
        [letter, send](std::optional<bool> answer) {
            // Both a missing answer and an explicit refusal cancel; sending needs a definite true.
            if (answer != std::optional<bool>(true)) {
                actionsLog().debug(
                    QStringLiteral("[USER] Sending letter(id=%1) without subject cancelled").arg(idText(letter)));
                return;
            }
            send();
        },
        options);
}

void LetterActions::onReply()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) reply pressed").arg(idText(letter_)));
    // contactName goes in as a function, so the preparing code can turn ids into names without
    // asking ContactsApi itself.
    openEditor(letter_prep::prepareReply(letter_, contactName, LetterNewDialogModel::maxMessageLength()), {});
}

void LetterActions::onReplyAll()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) reply all pressed").arg(idText(letter_)));
    const quint32 self = ContactsApi::instance().selfContact().id();
    openEditor(letter_prep::prepareReplyAll(letter_, self, contactName, LetterNewDialogModel::maxMessageLength()), {});
}

void LetterActions::onForward()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) forward pressed").arg(idText(letter_)));
    const Letter prepared = letter_prep::prepareForward(letter_, contactName, LetterNewDialogModel::maxMessageLength());
    QList<Attachment> copies;
    // The editor treats what it is given here as its own new attachments and removes them from the
    // service if it closes without storing them. It must therefore get duplicates, or a cancelled
    // forward would take away the original letter's files.
    if (letter_.hasAttachments()) copies = corvaneApi().duplicateLetterAttachments(letter_.id());
    openEditor(prepared, copies);
}

// The operations below come with the letter operations; for now a press is logged.
void LetterActions::onMove()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) move pressed").arg(idText(letter_)));
}

void LetterActions::onRemove()
{
    actionsLog().debug(QStringLiteral("[USER] Remove letter(id=%1, folder=%2) pressed")
                           .arg(idText(letter_), QString::number(letter_.mailFolderId())));
}

void LetterActions::onMarkAsRead(bool read)
{
    actionsLog().debug(read ? QStringLiteral("[USER] Letter(id=%1) marked as read").arg(idText(letter_))
                            : QStringLiteral("[USER] Letter(id=%1) marked as unread").arg(idText(letter_)));
}

void LetterActions::onPrint()
{
    actionsLog().debug(QStringLiteral("[USER] Printing letter(id=%1)").arg(idText(letter_)));
}

void LetterActions::onEncryption()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) encryption pressed").arg(idText(letter_)));
}

void LetterActions::onDecryption()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) decryption pressed").arg(idText(letter_)));
}

void LetterActions::onReceiversReport()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) receivers report pressed").arg(idText(letter_)));
}

void LetterActions::downloadAttachments(const QList<Attachment>&)
{
    actionsLog().debug(QStringLiteral("[USER] Save letter(id=%1) attachments pressed").arg(idText(letter_)));
}

void LetterActions::downloadAttachment(const Attachment&)
{
    actionsLog().debug(QStringLiteral("[USER] Save letter(id=%1) attachment pressed").arg(idText(letter_)));
}

// ---- LettersActions ----

LettersActions::LettersActions(QList<Letter> selected, std::shared_ptr<ItemHandlers> handlers)
    : selected_(std::move(selected)), handlers_(std::move(handlers))
{
}

void LettersActions::onMove()
{
    actionsLog().debug(QStringLiteral("[USER] Letters move pressed"));
}

// ---- menus ----

LetterMenu::LetterMenu(const Letter& letter, std::shared_ptr<LetterActions> actions, QWidget* parent)
    : PopupMenu(makeLetterMenuEntries(letter, actions->menuActions(actions)), 59404, parent),
      actions_(std::move(actions))
{
    setObjectName(QStringLiteral("letterMenuButton"));
    setAccessibleName(QStringLiteral("Меню письма"));
}

// The entries keep `actions` alive through their closures, so the caller may drop its own pointer
// once the popup is shown.
QMenu* LetterMenu::showPopup(const Letter& letter, std::shared_ptr<LetterActions> actions, QWidget* context,
                             const QPoint& globalPos)
{
    const PopupMenuEntries entries = makeLetterMenuEntries(letter, actions->menuActions(actions));
    if (entries.isEmpty()) return nullptr;
    return PopupMenu::show(entries, context, globalPos);
}

// The base class is initialised before the member, so the closure has copied `actions` by the time
// the member initialiser moves it.
LettersMenu::LettersMenu(std::shared_ptr<LettersActions> actions, QWidget* parent)
    : PopupMenu(makeLettersMenuEntries([actions] { actions->onMove(); }), 59404, parent), actions_(std::move(actions))
{
    setObjectName(QStringLiteral("lettersMenuButton"));
    setAccessibleName(QStringLiteral("Меню писем"));
}

QMenu* LettersMenu::showPopup(std::shared_ptr<LettersActions> actions, QWidget* context, const QPoint& globalPos)
{
    return PopupMenu::show(makeLettersMenuEntries([actions] { actions->onMove(); }), context, globalPos);
}

} // namespace cvgui
