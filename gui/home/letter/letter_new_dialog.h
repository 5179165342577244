// The editor of one outgoing letter: a new letter, a reply, a reply to all, a
// forward or a stored draft.
#pragma once

#include <QList>
#include <QObject>
#include <QPlainTextEdit>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "api/attachment.h"
#include "api/contacts_api.h"
#include "api/letter.h"
#include "home/letter/letter_new_contacts_model.h"
#include "widgets/dialog_window.h"

class QLabel;
class QVBoxLayout;
class QPushButton;

namespace cvgui {

class FileChooser;
class AutocompleteChipsInput;
class PopupMenu;

// A text input that keeps to a maximum length: typed and pasted text is cut to
// what is left; tabs (and with `oneLine` also line breaks) become blanks.
class LimitedTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    LimitedTextEdit(int maxLength, bool oneLine, QWidget* parent = nullptr);
    int maxLength() const { return maxLength_; }
    int length() const;
    // What an insertion of text becomes at the current selection.
    QString fitted(QString text) const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    int maxLength_;
    bool oneLine_;
};

class LetterNewDialogModel : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxSubjectLength = 304;

    LetterNewDialogModel(std::optional<Letter> letter, QList<Attachment> forwarded,
                         LetterNewDialogContactsModel* contacts, QObject* parent = nullptr);
    ~LetterNewDialogModel() override;

    // Asked once from the service and kept for the life of the process.
    static int maxMessageLength();

    const Letter& letter() const { return letter_; }
    const QString& subject() const { return subject_; }
    const QString& message() const { return message_; }
    void setSubject(const QString& subject);
    void setMessage(const QString& message);
    QList<Attachment> attachments() const;
    const QList<Attachment>& newAttachments() const { return newAttachments_; }
    QString regNumber() const { return letter_.regNumber(); }
    bool isChanged() const { return changed_; }
    bool anyChange() const { return changed_ || contacts_->isChanged(); }
    const QString& attachError() const { return attachError_; }
    bool isEncryptLetter() const { return encrypt_; }
    bool isFilePickerOpened() const { return pickerOpen_; }
    LetterNewDialogContactsModel* contactsModel() const { return contacts_; }

    // Stores the edits as a draft; a failure changes nothing here.
    bool onSaveDraft();
    // Sends; `close` runs after a successful send.
    void onSend(QWidget* context, std::function<void()> close);
    void onAddAttachments(FileChooser& chooser, QWidget* parent);
    void onClearAttachment(quint32 id);
    void changeEncryptMode();
    // Leaves the editor: asks about unsaved changes; reply(true) when it closes.
    void dismiss(QWidget* context, std::function<void(bool)> reply);
    // Removes the attachments never written into the letter, then runs close.
    void onDismiss(const std::function<void()>& close);

    std::function<void()> closeAction; // closes the window; set by the dialog
    QPointer<QWidget> context;         // the window questions open over

signals:
    void changed();

private:
    Letter candidate() const;
    bool store(bool send);
    void onApiEvent(int type, int value);
    bool withinSizeLimit();

    Letter letter_;
    QString subject_;
    QString message_;
    QList<Attachment> newAttachments_;
    QList<quint32> removedAttachmentIds_;
    bool changed_ = false;
    bool encrypt_ = false;
    QString attachError_;
    bool pickerOpen_ = false;
    LetterNewDialogContactsModel* contacts_;
    // The first save of a new letter waits for the draft's id.
    struct PendingFirstSave {
        quint32 creationTime;
        std::string subject;
        std::string message;
    };
    std::optional<PendingFirstSave> pending_;
};

class LetterNewDialog : public DialogWindow {
    Q_OBJECT
public:
    LetterNewDialog(QWidget* mainWindow, std::optional<Letter> letter, QList<Attachment> forwarded = {},
                    FileChooser* chooser = nullptr);

    // Opens an editor over the main window.
    static LetterNewDialog* openEditor(QWidget* mainWindow, std::optional<Letter> letter,
                                       QList<Attachment> forwarded = {});
    // Tests give their own file chooser to every editor opened afterwards.
    static void setFileChooserForTesting(FileChooser* chooser);

    LetterNewDialogModel* model() const { return model_; }
    LetterNewDialogContactsModel* contactsModel() const { return contactsModel_; }
    LimitedTextEdit* subjectInput() const { return subject_; }
    LimitedTextEdit* messageInput() const { return message_; }
    QLabel* counter() const { return counter_; }
    PopupMenu* menuButton() const { return menu_; }

protected:
    QWidget* onBuild() override;
    void onClose() override;

private:
    void rebuildHeader();
    void rebuildReceivers();
    void rebuildAttachments();
    void updateCounter();
    void adjustSubjectHeight();
    void selectContacts(corvane_api::ReceiverType type);
    void closeNow();

    FileChooser* chooser_;
    ContactsApiProvider* provider_ = nullptr;
    LetterNewDialogContactsModel* contactsModel_ = nullptr;
    LetterNewDialogModel* model_ = nullptr;
    QLabel* title_ = nullptr;
    LimitedTextEdit* subject_ = nullptr;
    LimitedTextEdit* message_ = nullptr;
    QLabel* counter_ = nullptr;
    PopupMenu* menu_ = nullptr;
    QWidget* receiversBox_ = nullptr;
    QVBoxLayout* receiversLayout_ = nullptr;
    QWidget* attachmentsBox_ = nullptr;
    QVBoxLayout* attachmentsLayout_ = nullptr;
    bool closing_ = false;
};

} // namespace cvgui
