// The operations on one shown letter and on a group of selected letters.
// Each operation calls the facade or opens a dialog and shows failures in
// one-button boxes. A new LetterActions is made for every control that
// needs one; its choosers are guarded per object.
//
// Menu and button wiring (reading pane, letter dialog, list menus):
//   "Отправить" (button and menu)         -> LetterActions::onSend
//   "Переместить" (letter menu)           -> LetterActions::onMove
//   "Переместить" (letters menu)          -> LettersActions::onMove
//   "Удалить"                             -> LetterActions::onRemove
//   "Пометить как прочитанное"/"...непрочитанное" -> LetterActions::onMarkAsRead(true/false)
//   "Зашифровать" / "Расшифровать"        -> LetterActions::onEncryption / onDecryption
//   "Печать"                              -> LetterActions::onPrint
//   "Отчет по получателям"                -> LetterActions::onReceiversReport
//   attachment tile download              -> LetterActions::downloadAttachment
//   "Сохранить все вложения"              -> LetterActions::downloadAttachments
// Reply, reply to all and forward belong to the editor's side.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

#include "api/attachment.h"
#include "api/letter.h"
#include "home/model/home_page_model.h"

namespace cvgui {

class FileChooser;

// All attachments of one letter together may not be larger than this.
inline constexpr quint64 kMaxAllAttachmentsSize = 2'000'000'000ULL;
inline const QString kAttachmentsTooLargeMessage =
    QStringLiteral("Общий размер письма со всеми вложениями не должен превышать 2 ГБ");

// What the folder dialog needs to move letters.
struct MoveLettersRequest {
    QList<int> letterIds;
    int folderType = 0;
    QString subjectName;
    bool isMoveSingleItem = true;
    std::shared_ptr<ItemHandlers> itemHandlers;
};
// Opens the folder choice that moves the letters and answers the message to
// show afterwards (empty when there is none). Built by the folder dialogs.
using MoveDialogOpener = std::function<void(QWidget* context, const MoveLettersRequest& request,
                                            std::function<void(const QString& message)> done)>;
// Hands a written PDF file to the desktop; false when nothing could open it.
using PdfOpener = std::function<bool(const QString& path)>;

// What the operations open their windows, choosers and boxes with.
struct LetterActionsContext {
    QPointer<QWidget> mainWindow;       // the main window or any widget inside it
    FileChooser* fileChooser = nullptr; // null: the standard chooser
    MoveDialogOpener moveDialog;        // null: the registered one (see setDefaultMoveDialog)
    PdfOpener pdfOpener;                // null: the desktop's handler
};

// The context of controls inside the window of widget, with the standard
// chooser, folder dialog and PDF handler.
LetterActionsContext actionsContextOf(QWidget* widget);

// A reading pane that can also serve the letter dialog: its controls then
// run the operations with the dialog's context, and it shows no banners.
class LetterDialogPane {
public:
    virtual ~LetterDialogPane() = default;
    virtual void prepareForDialog(const LetterActionsContext& context) = 0;
};

class LetterActions {
public:
    LetterActions(Letter letter, std::shared_ptr<ItemHandlers> itemHandlers, LetterActionsContext context);

    const Letter& letter() const;
    // The main window the operations open their windows over; null when gone.
    QWidget* mainWindow() const;

    void onSend();
    void onMove();
    void onRemove();
    void onMarkAsRead(bool read);
    void onPrint();
    void onEncryption();
    void onDecryption();
    void onReceiversReport();
    void downloadAttachments(const QList<Attachment>& attachments);
    void downloadAttachment(const Attachment& attachment);

    bool isFilePickerOpened() const;

    // The folder dialog used when a context brings none (the sidebar's folder
    // dialogs register theirs at start-up).
    static void setDefaultMoveDialog(MoveDialogOpener opener);
    // Forgets the Trash and Audit folders looked up at the first delete.
    static void resetFolderCacheForTesting();

    struct State;

private:
    std::shared_ptr<State> d_;
};

class LettersActions {
public:
    LettersActions(QList<Letter> selectedLetters, std::shared_ptr<ItemHandlers> itemHandlers,
                   LetterActionsContext context);
    void onMove();

private:
    QList<Letter> selected_;
    std::shared_ptr<ItemHandlers> handlers_;
    LetterActionsContext context_;
};

} // namespace cvgui
