/*
 * Turns a letter's kind into menu entries and carries out the three operations that need the
 * editor. makeLetterMenuEntries chooses the entries and wraps the callbacks that menuActions binds
 * to a shared LetterViewActions. Reply, reply to all and forward let letter_prep build a new
 * letter and pass it to openEditor, while the other callbacks reach operations inherited from
 * LetterActions. The choice of entries and the unread state are fixed when the entries are built,
 * so a letter that changes afterwards needs a new menu.
 */
#include "home/letter/letter_view_actions.h"

#include <QMenu>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "home/letter/letter_new_dialog.h"
#include "home/letter/letter_prepare.h"
#include "tools/log.h"

namespace cvgui {

namespace {

Logger& actionsLog()
{
    // Created on the first call and reused by later ones, so the class name is looked up once.
    static Logger log = Log::getByClassName(QStringLiteral("LetterActions"));
    return log;
}

QString idText(const Letter& letter)
{
    return QString::number(letter.id());
}

// Has the shape of a callable from id to name, so the letter_prep functions receive it as an
// argument.
QString contactName(quint32 id)
{
    return ContactsApi::instance().getContact(id).name();
}

} // namespace

PopupMenuEntries makeLetterMenuEntries(const Letter& letter, const LetterMenuActions& a)
{
    PopupMenuEntries entries;
    // Letters of these two kinds get no reply or forward entries; at most they offer sending.
    const bool draftOrAudit = letter.isDraft() || letter.isInAudit();
    // The callback is copied into the entry because it runs long after this function has returned.
    // An unset callback leaves an entry that does nothing when clicked.
    const auto button = [&entries](const QString& title, std::function<void()> run) {
        entries.append(makeMenuEntry(PopupMenuEntryType::Button, title, [run](PopupMenuEntryState) {
            if (run) run();
        }));
    };
    const auto divider = [&entries] { entries.append(makeMenuEntry(PopupMenuEntryType::Divider, QString())); };
    // Marks an unread letter with `read` before its own operation.
    const auto marking = [&letter, &a](bool read, std::function<void()> run) {
        // The unread state is read now, and the returned closure holds copies only. It must not
        // keep the captured references to letter and a, which may be gone by the time of the
        // click.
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
    // A draft or audit letter that is not sendable adds nothing above, and the menu must not begin
    // with a divider.
    if (entries.size() > beforeStep1) divider();

    if (!letter.isInAudit()) {
        // Passed to onMarkAsRead when the letter is unread: true for the two types named here,
        // false for the others. The reply group and printing pass true whatever the type.
        const bool readState =
            letter.type() == corvane_api::LETTER_INCOMING || letter.type() == corvane_api::LETTER_INCOMING_AUDIT;
        button(QStringLiteral("Переместить"), marking(readState, a.onMove));
        if (letter.hasEncrypted()) {
            button(QStringLiteral("Расшифровать"), marking(readState, a.onDecryption));
        } else {
            button(QStringLiteral("Зашифровать"), marking(readState, a.onEncryption));
        }
    }

    // Same size comparison as for the first group: an outgoing letter without receivers adds
    // nothing here, so no divider is put before the print entry.
    const int beforeStep4 = int(entries.size());
    if (letter.isIncoming()) {
        const bool unread = letter.isIncomingUnread();
        const auto mark = a.onMarkAsRead;
        button(unread ? QStringLiteral("Пометить как прочитанное") : QStringLiteral("Пометить как непрочитанное"),
               [mark, unread] {
                   // The entry flips the state seen when the menu was built: an unread letter
                   // gives mark(true), a read one mark(false).
                   if (mark) mark(unread);
               });
    } else if (letter.hasReceivers() && !letter.isDraft()) {
        button(QStringLiteral("Отчет по получателям"), a.onReceiversReport);
    }
    if (entries.size() > beforeStep4) divider();

    button(QStringLiteral("Печать"), marking(true, a.onPrint));
    if (!letter.isInAudit()) button(QStringLiteral("Удалить"), a.onRemove);
    return entries;
}

PopupMenuEntries makeLettersMenuEntries(const std::function<void()>& onMove)
{
    // The closure owns a copy of onMove, so the caller's function object may be destroyed before
    // the click.
    return {makeMenuEntry(PopupMenuEntryType::Button, QStringLiteral("Переместить"), [onMove](PopupMenuEntryState) {
        if (onMove) onMove();
    })};
}

// ---- LetterViewActions ----

LetterViewActions::LetterViewActions(Letter letter, std::shared_ptr<ItemHandlers> handlers, QWidget* context)
    : LetterViewActions(std::move(letter), std::move(handlers), actionsContextOf(context))
{
}

LetterViewActions::LetterViewActions(Letter letter, std::shared_ptr<ItemHandlers> handlers,
                                     LetterActionsContext context)
    : LetterActions(std::move(letter), std::move(handlers), std::move(context))
{
}

// self must be the shared pointer to this same object, since the closures call through self and
// not through this. Each closure holds a share, which keeps the actions alive for as long as a
// menu entry can still run them.
LetterMenuActions LetterViewActions::menuActions(const std::shared_ptr<LetterViewActions>& self) const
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

void LetterViewActions::openEditor(const Letter& prepared, const QList<Attachment>& forwarded)
{
    // The window is looked up at the moment of use and is null once the widget in the context has
    // been destroyed. In that case the editor is not opened and only the log records it.
    QWidget* window = mainWindow();
    if (!window) {
        actionsLog().error(QStringLiteral("No window to open the letter editor over"));
        return;
    }
    LetterNewDialog::openEditor(window, prepared, forwarded);
}

void LetterViewActions::onReply()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) reply pressed").arg(idText(letter())));
    // The prepared letter is a separate object, so the shown letter stays as it is. The empty list
    // means that a reply brings no attachments along.
    openEditor(letter_prep::prepareReply(letter(), contactName, LetterNewDialogModel::maxMessageLength()), {});
}

void LetterViewActions::onReplyAll()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) reply all pressed").arg(idText(letter())));
    const quint32 self = ContactsApi::instance().selfContact().id();
    openEditor(letter_prep::prepareReplyAll(letter(), self, contactName, LetterNewDialogModel::maxMessageLength()), {});
}

void LetterViewActions::onForward()
{
    actionsLog().debug(QStringLiteral("[USER] Letter(id=%1) forward pressed").arg(idText(letter())));
    const Letter prepared =
        letter_prep::prepareForward(letter(), contactName, LetterNewDialogModel::maxMessageLength());
    QList<Attachment> copies;
    // The facade is asked for duplicates only when there is something to copy. They go to the
    // editor beside the prepared letter, not as part of it.
    if (letter().hasAttachments()) copies = corvaneApi().duplicateLetterAttachments(letter().id());
    openEditor(prepared, copies);
}

// ---- menus ----

LetterMenu::LetterMenu(const Letter& letter, std::shared_ptr<LetterViewActions> actions, QWidget* parent)
    : PopupMenu(makeLetterMenuEntries(letter, actions->menuActions(actions)), 59404, parent),
      actions_(std::move(actions))
{
    setObjectName(QStringLiteral("letterMenuButton"));
    setAccessibleName(QStringLiteral("Меню письма"));
}

// No LetterMenu object exists on this path, so the shares held inside the entries' closures are
// what keeps the actions alive.
QMenu* LetterMenu::showPopup(const Letter& letter, std::shared_ptr<LetterViewActions> actions, QWidget* context,
                             const QPoint& globalPos)
{
    const PopupMenuEntries entries = makeLetterMenuEntries(letter, actions->menuActions(actions));
    if (entries.isEmpty()) return nullptr;
    return PopupMenu::show(entries, context, globalPos);
}

// The base class is initialised before actions_, so the closure takes its copy of the pointer
// before the parameter is moved from. LetterMenu relies on the same order.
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
