/*
 * Runs the operations on one letter or on a selection by calling the facade or by opening a
 * dialog. The data of a LetterActions lives in a shared State, which the callbacks of dialogs and
 * choosers copy, so an answer can still be handled after the LetterActions object itself is gone.
 * Single and group moves both build a MoveLettersRequest and meet in runMoveDialog. Deleting is a
 * move as well, with its target taken from a folder cache shared by the whole process. Both
 * download methods share one picker flag and end in processAttachments.
 */
#include "home/letter_actions/letter_actions.h"

#include <QDesktopServices>
#include <QUrl>

#include <optional>

#include "api/contacts_api.h"
#include "api/corvane_api.h"
#include "home/letter_actions/file_names.h"
#include "home/letter_actions/letter_pdf.h"
#include "home/letter_actions/letter_text.h"
#include "home/letter_actions/receivers_report.h"
#include "home/sidebar/result_messages.h"
#include "home/service/letter_encryption.h"
#include "tools/log.h"
#include "widgets/confirmation_dialog.h"
#include "widgets/input_controls.h"

namespace cvgui {
namespace {

Logger log()
{
    return Log::getByClassName(QStringLiteral("LetterActions"));
}

QString boolText(bool value)
{
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Every failed move says something, also for a result this build does not know.
QString moveMessage(corvane_api::MoveItemResult result)
{
    // The fallback is evaluated on every call, even when the result has its own message.
    // resultMessage must therefore always have a text for MOVE_ITEM_UNKNOWN_ERROR, because
    // dereferencing an empty optional is undefined.
    return resultMessage(result).value_or(*resultMessage(corvane_api::MOVE_ITEM_UNKNOWN_ERROR));
}

MoveDialogOpener& defaultMoveDialog()
{
    // A function-local static is constructed on first use, so registering an opener works
    // regardless of the order in which other statics are initialised.
    static MoveDialogOpener opener;
    return opener;
}

// An empty member means that the folder has not been found yet.
struct FolderCache {
    std::optional<MailFolder> trash;
    std::optional<MailFolder> audit;
};

FolderCache& folderCache()
{
    static FolderCache cache;
    return cache;
}

void initMailFolders()
{
    FolderCache& cache = folderCache();
    // The facade is asked again as long as one of the two is missing. A folder that was found
    // earlier is kept, and of several folders with the same type the first one wins.
    if (cache.trash && cache.audit) return;
    for (const MailFolder& folder : corvaneApi().getMailFolders()) {
        if (!cache.trash && folder.type() == corvane_api::TRASH_FOLDER) cache.trash = folder;
        if (!cache.audit && folder.type() == corvane_api::AUDIT_FOLDER) cache.audit = folder;
    }
}

void runMoveDialog(const LetterActionsContext& context, const MoveLettersRequest& request)
{
    // An opener in the context takes precedence over the registered one. The copy keeps the
    // function alive during the call even if another one is registered meanwhile.
    const MoveDialogOpener opener = context.moveDialog ? context.moveDialog : defaultMoveDialog();
    // A QPointer, because the callback below may run after the window was destroyed; it then
    // yields null instead of a dangling pointer.
    QPointer<QWidget> main = context.mainWindow ? mainWindowOf(context.mainWindow) : nullptr;
    if (!opener) {
        // Without the folder dialogs nothing can be chosen: the missing
        // handlers' result, as the folder operations give it.
        log().error(QStringLiteral("Folder dialog not available"));
        showMessageDialog(moveMessage(corvane_api::MOVE_ITEM_UNKNOWN_ERROR), main);
        return;
    }
    opener(main, request, [main](const QString& message) {
        if (!message.isEmpty()) showMessageDialog(message, main);
    });
}

} // namespace

// Held through a shared pointer and copied into callbacks that outlive the call. Copies of a
// LetterActions share it too, including the picker flag.
struct LetterActions::State {
    Letter letter;
    std::shared_ptr<ItemHandlers> handlers;
    LetterActionsContext context;
    bool filePickerOpened = false;

    // Resolved at each use: a view's actions are made before it sits in its window.
    QWidget* main() const { return context.mainWindow ? mainWindowOf(context.mainWindow) : nullptr; }
    // The chooser in the context is a plain pointer that is not owned here, so it has to outlive
    // this state.
    FileChooser& chooser() const { return context.fileChooser ? *context.fileChooser : FileChooser::standard(); }
    QString id() const { return QString::number(letter.id()); }
};

LetterActions::LetterActions(Letter letter, std::shared_ptr<ItemHandlers> itemHandlers, LetterActionsContext context)
    : d_(std::make_shared<State>(State{std::move(letter), std::move(itemHandlers), std::move(context)}))
{
}

const Letter& LetterActions::letter() const
{
    return d_->letter;
}

LetterActionsContext actionsContextOf(QWidget* widget)
{
    LetterActionsContext context;
    context.mainWindow = widget;
    return context;
}

QWidget* LetterActions::mainWindow() const
{
    return d_->main();
}

bool LetterActions::isFilePickerOpened() const
{
    return d_->filePickerOpened;
}

void LetterActions::setDefaultMoveDialog(MoveDialogOpener opener)
{
    // Replaces the opener registered before. Contexts that bring their own moveDialog are not
    // affected.
    defaultMoveDialog() = std::move(opener);
}

void LetterActions::resetFolderCacheForTesting()
{
    // Both folders become empty, so the next onRemove asks the facade for them again.
    folderCache() = {};
}

// The checks run in a fixed order: total size, receivers, then subject. The first two end the
// operation with a message, while a missing subject only asks for confirmation, so the user is not
// asked about a letter that could not be sent anyway.
void LetterActions::onSend()
{
    const auto d = d_;
    const QString id = d->id();
    log().debug(QStringLiteral("[USER] Send letter(id=%1) pressed").arg(id));

    log().debug(QStringLiteral("Check size of attachments for letter(id=%1)").arg(id));
    quint64 total = 0;
    for (const Attachment& attachment : d->letter.attachments()) total += attachment.size();
    // A total equal to the limit still passes. Two attachments of 1,200,000,000 bytes add up to
    // 2,400,000,000 and are refused, although each alone would fit.
    if (total > kMaxAllAttachmentsSize) {
        log().error(QStringLiteral("Attachment size exceeded for letter(id=%1) ").arg(id));
        showMessageDialog(kAttachmentsTooLargeMessage, d->main());
        return;
    }

    const QList<Contact>& contacts = ContactsApi::instance().contacts();
    for (quint32 receiver : d->letter.getReceiverIds(corvane_api::RECEIVER_ANY)) {
        // Receivers are matched by id against the current contact list, and the first one that is
        // not in it stops the whole send; the letter is not sent to the remaining ones.
        const bool known = std::any_of(contacts.begin(), contacts.end(),
                                       [receiver](const Contact& contact) { return contact.id() == receiver; });
        if (!known) {
            log().debug(QStringLiteral("[USER] Sending letter(id=%1) cancelled due to unavailable receivers").arg(id));
            showMessageDialog(QStringLiteral("Отправка письма некоторым получателям невозможна, "
                                             "отредактируйте список получателей"),
                              d->main());
            return;
        }
    }

    // Captures the shared state and not this, because the confirmation may be answered after this
    // object is destroyed. The same closure serves the direct path and the confirmed one.
    auto send = [d, id] {
        const bool sent = corvaneApi().sendLetter(d->letter);
        log().info(QStringLiteral("Send letter(id=%1) result: %2").arg(id, boolText(sent)));
        if (!sent) {
            showMessageDialog(QStringLiteral("Не удалось отправить письмо. Обратитесь к администратору."), d->main());
        }
    };
    if (!tabsToBlanks(d->letter.subject()).isEmpty()) {
        send();
        return;
    }
    ConfirmationOptions options;
    options.windowWidth = 300;
    showConfirmationDialog(
        QStringLiteral("Отправить это письмо без темы?"), d->main(),
        [send, id](std::optional<bool> answer) {
            // The answer has three states: yes, no and none at all. Only an explicit yes compares
            // equal to true, so an empty answer cancels just like a refusal.
            if (answer == true) {
                send();
            } else {
                log().debug(QStringLiteral("[USER] Sending letter(id=%1) without subject cancelled").arg(id));
            }
        },
        options);
}

void LetterActions::onMove()
{
    log().debug(QStringLiteral("[USER] Letter(id=%1) move pressed").arg(d_->id()));
    MoveLettersRequest request;
    request.letterIds = {static_cast<int>(d_->letter.id())};
    // This is the type of the folder the letter lies in, not the id of that folder.
    request.folderType = static_cast<int>(d_->letter.mailFolderType());
    request.subjectName = tabsToBlanks(d_->letter.subject());
    request.isMoveSingleItem = true;
    request.itemHandlers = d_->handlers;
    runMoveDialog(d_->context, request);
}

void LetterActions::onRemove()
{
    const auto d = d_;
    const QString id = d->id();
    log().debug(QStringLiteral("[USER] Remove letter(id=%1, folder=%2) pressed").arg(id).arg(d->letter.mailFolderId()));
    // Has to come before the cache is read, since on the first delete both folders are still
    // empty.
    initMailFolders();
    const FolderCache& cache = folderCache();
    const bool inTrash = cache.trash && d->letter.mailFolderType() == static_cast<quint32>(cache.trash->type());
    // A letter in Trash goes on to Audit, and a letter elsewhere goes to Trash. If Trash was not
    // found, inTrash is false and the target is empty, which ends in the message below. The folder
    // is copied, so resetting the cache later does not change a move that is waiting for its
    // answer.
    const std::optional<MailFolder> target = inTrash ? cache.audit : cache.trash;
    if (!target) {
        log().error(QStringLiteral("Failed to find the folder to move letter(id=%1) to").arg(id));
        showMessageDialog(moveMessage(corvane_api::DESTINATION_IS_NOT_DEFINED), d->main());
        return;
    }
    auto move = [d, id, target, inTrash] {
        log().debug(inTrash ? QStringLiteral("[USER] Move letter(id=%1) to audit folder").arg(id)
                            : QStringLiteral("[USER] Move letter(id=%1) to trash folder").arg(id));
        // The result is compared with the success code, and any other value is turned into a
        // message by moveMessage, including codes without a text of their own.
        const auto result = corvaneApi().moveLetterToMailFolderAndHandleResponse(d->letter.id(), target->id());
        if (result != corvane_api::NO_ERROR_MOVE_ITEM) {
            log().error(QStringLiteral("Failed to move letter(id=%1) to folder(id=%2)").arg(id).arg(target->id()));
            showMessageDialog(moveMessage(result), d->main());
        }
    };
    // A move to Trash runs at once; only the step from Trash to Audit needs a confirmation.
    if (!inTrash) {
        move();
        return;
    }
    // The Audit folder keeps no body and no attachments: ask first.
    ConfirmationOptions options;
    options.positiveButton = QStringLiteral("Удалить");
    options.negativeButton = QStringLiteral("Отмена");
    showConfirmationDialog(
        QStringLiteral("Письма будут перемещены в папку Аудит, тело писем и вложения будут удалены."), d->main(),
        [move, id](std::optional<bool> answer) {
            // As with sending, an empty answer counts as a refusal and the letter stays where it
            // is.
            if (answer == true) {
                move();
            } else {
                log().debug(QStringLiteral("[USER] Removing letter(id=%1) dismissed").arg(id));
            }
        },
        options);
}

void LetterActions::onMarkAsRead(bool read)
{
    log().debug(read ? QStringLiteral("[USER] Letter(id=%1) marked as read").arg(d_->id())
                     : QStringLiteral("[USER] Letter(id=%1) marked as unread").arg(d_->id()));
    // Only the id is passed on. The letter held in the state is not updated here, so its own
    // unread state still shows what it was when the actions were made.
    corvaneApi().markLetterAsRead(d_->letter.id(), read);
}

void LetterActions::onPrint()
{
    log().debug(QStringLiteral("[USER] Printing letter(id=%1)").arg(d_->id()));
    // The opener is handed over as it stands in the context, null included.
    auto* dialog = new LetterPdfPrintDialog(d_->main(), d_->letter, d_->context.pdfOpener);
    dialog->showDialog();
}

void LetterActions::onReceiversReport()
{
    auto* dialog = new LetterReceiversStatsDialog(d_->main(), d_->letter);
    dialog->showDialog();
}

void LetterActions::onEncryption()
{
    log().debug(QStringLiteral("[USER] Letter(id=%1) encryption pressed").arg(d_->id()));
    // Works by id, like decryption below, and leaves the letter held in the state unchanged. A
    // false result is the only failure signal, so the message cannot name a cause.
    if (!encryptLetter(d_->letter.id())) {
        showMessageDialog(QStringLiteral("Не удалось зашифровать письмо. Обратитесь к администратору"), d_->main());
    }
}

void LetterActions::onDecryption()
{
    log().debug(QStringLiteral("[USER] Letter(id=%1) decryption pressed").arg(d_->id()));
    if (!decryptLetter(d_->letter.id())) {
        showMessageDialog(QStringLiteral("Не удалось расшифровать письмо. Обратитесь к администратору"), d_->main());
    }
}

namespace {

// Writes each attachment to its path; reports names that are too long and
// failed writes, each in a box of its own.
void processAttachments(const QString& target, const QList<Attachment>& attachments, bool isNeedAddFileName,
                        QWidget* context)
{
    // Problems are collected during the loop and shown after it, so one bad attachment does not
    // keep the others from being saved, and many failures do not open many boxes.
    QStringList tooLong;
    bool failed = false;
    for (const Attachment& attachment : attachments) {
        const QString name = cleanAttachmentName(attachment.name(), attachment.id());
        if (isFileNameTooLong(name)) {
            tooLong.append(name);
            continue;
        }
        // With isNeedAddFileName the target is a folder and each name is placed inside it. Without
        // it the target is already the complete file path, so the list must hold a single
        // attachment, or several would be written to the same path.
        const std::optional<QString> path = isNeedAddFileName ? pathInsideFolder(target, name) : target;
        // An empty path counts as a failed write, and it has to be tested first because the export
        // dereferences it.
        if (!path || !corvaneApi().exportAttachmentToFile(attachment.id(), *path)) {
            log().error(QStringLiteral("Failed to save attachment(id=%1) into %2").arg(attachment.id()).arg(target));
            failed = true;
        }
    }
    if (!tooLong.isEmpty()) {
        QString text = tooLong.size() == 1
                           ? QStringLiteral("Невозможно создать файл, так как превышен лимит операционной системы по "
                                            "количеству символов в имени файла. Сохраните файл отдельно, сократив при "
                                            "этом его имя.")
                           : QStringLiteral("Невозможно создать файлы, так как превышен лимит операционной системы по "
                                            "количеству символов в именах файлов. Сохраните каждый из перечисленных "
                                            "файлов по отдельности, сократив при этом его имя.");
        // The names follow the text one per line; two names, for example, give the plural text and
        // two more lines.
        for (const QString& name : tooLong) text += QLatin1Char('\n') + name;
        showMessageDialog(text, context);
    }
    if (failed) {
        showMessageDialog(QStringLiteral("Не удалось сохранить файл вложения. Проверьте наличие свободного места "
                                         "на диске и права доступа"),
                          context);
    }
}

} // namespace

void LetterActions::downloadAttachments(const QList<Attachment>& attachments)
{
    const auto d = d_;
    log().debug(QStringLiteral("[USER] Save letter(id=%1) attachments pressed").arg(d->id()));
    log().debug(QStringLiteral("Save attachments"));
    // One flag covers both download methods, so an open folder choice also blocks saving a single
    // attachment through the same object. The refusal is logged and shows no box.
    if (d->filePickerOpened) {
        log().debug(QStringLiteral("File picker is already opened"));
        log().error(QStringLiteral("Failed to select directory to save attachments"));
        return;
    }
    // Set before the chooser is called: if the answer came before chooseDirectory returned,
    // setting it afterwards would leave the flag on and block later downloads.
    d->filePickerOpened = true;
    const bool opened = d->chooser().chooseDirectory(
        d->main(), QStringLiteral("Выберите папку"), [d, attachments](const QString& folder) {
            // Cleared before the answer is examined, so a cancelled choice frees the picker as
            // well.
            d->filePickerOpened = false;
            if (folder.isEmpty()) {
                log().debug(QStringLiteral("Directory selection cancelled"));
                log().error(QStringLiteral("Failed to select directory to save attachments"));
                return;
            }
            processAttachments(folder, attachments, true, d->main());
        });
    // When the chooser reports that it did not open, the flag is taken back here so that the next
    // attempt is possible.
    if (!opened) {
        d->filePickerOpened = false;
        log().error(QStringLiteral("Failed to select directory to save attachments"));
    }
}

void LetterActions::downloadAttachment(const Attachment& attachment)
{
    const auto d = d_;
    log().debug(QStringLiteral("[USER] Save letter(id=%1) attachment pressed").arg(d->id()));
    log().debug(QStringLiteral("Save attachment"));
    // Built once because the guard, the cancelled choice and the chooser that did not open all log
    // the same text.
    const QString failure = QStringLiteral("Failed to select directory to save attachment(id=%1)").arg(attachment.id());
    if (d->filePickerOpened) {
        log().debug(QStringLiteral("File picker is already opened"));
        log().error(failure);
        return;
    }
    d->filePickerOpened = true;
    // The chooser is offered the cleaned name, so folder parts in the attachment's name do not
    // reach it as a suggestion.
    const QString suggested = cleanAttachmentName(attachment.name(), attachment.id());
    const bool opened = d->chooser().chooseSaveFile(
        d->main(), QStringLiteral("Выберите папку"), suggested, [d, attachment, failure](const QString& path) {
            d->filePickerOpened = false;
            if (path.isEmpty()) {
                log().debug(QStringLiteral("Directory selection cancelled"));
                log().error(failure);
                return;
            }
            // The chosen path already includes the file name, hence false: nothing is appended to
            // it.
            processAttachments(path, {attachment}, false, d->main());
        });
    if (!opened) {
        d->filePickerOpened = false;
        log().error(failure);
    }
}

LettersActions::LettersActions(QList<Letter> selectedLetters, std::shared_ptr<ItemHandlers> itemHandlers,
                               LetterActionsContext context)
    : selected_(std::move(selectedLetters)), handlers_(std::move(itemHandlers)), context_(std::move(context))
{
}

// Letters with the ids 5 and 9 give one request with letterIds {5, 9}, so the folder dialog opens
// once for the whole group. The subject stays empty, as it belongs to single moves.
void LettersActions::onMove()
{
    log().debug(QStringLiteral("[USER] Letters move pressed"));
    MoveLettersRequest request;
    for (const Letter& letter : selected_) request.letterIds.append(static_cast<int>(letter.id()));
    // The first letter speaks for the whole selection, so the letters are expected to come from
    // folders of one type. An empty selection gives type 0 and no ids, and the request is still
    // passed on.
    request.folderType = selected_.isEmpty() ? 0 : static_cast<int>(selected_.first().mailFolderType());
    request.isMoveSingleItem = false;
    request.itemHandlers = handlers_;
    runMoveDialog(context_, request);
}

} // namespace cvgui
