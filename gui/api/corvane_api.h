// The typed facade over the service: every operation the GUI uses, each
// synchronous on the GUI thread. A call never fails towards its caller: a
// refused or failed call, or an answer of no bytes, gives the operation's
// default and one error line in the log. Reached as cvgui::corvaneApi().
#pragma once

#include <QList>
#include <QString>

#include "api/api_enums.h"
#include "api/attachment.h"
#include "api/contact.h"
#include "api/event_types.h"
#include "api/letter.h"
#include "api/mail_folder.h"
#include "api/native_events.h"
#include "api/progress_records.h"
#include "api/receipt.h"
#include "api.pb.h"
#include "encryption.pb.h"
#include "letter.pb.h"
#include "mail_folder.pb.h"
#include "migration.pb.h"
#include "parameter.pb.h"
#include "receipt.pb.h"
#include "attachment.pb.h"
#include "contact.pb.h"

namespace cvgui {

class CorvaneApiNative;

// The criteria of a letters query beside the folder id, with their defaults.
struct LettersFilter {
    bool cacheResults = true;
    quint32 filterBy = 0;
    corvane_api::Order order = corvane_api::ORDER_DESCENDING;
    corvane_api::OrderBy orderBy = corvane_api::ORDER_BY_CREATION_DATE;
    quint32 searchBy = 0;
    QString searchPhrase;
};

class CorvaneApi {
public:
    // Over `native`, or over the process-wide binding looked up on each call.
    explicit CorvaneApi(CorvaneApiNative* native = nullptr) : native_(native) {}

    void stopCore();
    QString getWorkDir();
    bool setLogLevel(CoreLogLevel level);
    corvane_api::CorvaneStatus getStatus();

    // Folders.
    QList<MailFolder> getMailFolders();
    QList<int> getMailFoldersTypeForCreateFolder();
    corvane_api::CreateItemResult createMailFolder(quint32 parentId, const QString& name,
                                                   corvane_api::MailFolderType type);
    corvane_api::RemoveItemResult removeMailFolder(quint32 folderId);
    corvane_api::ClearItemResult clearMailFolder(quint32 folderId);
    corvane_api::RenameItemResult renameMailFolder(quint32 folderId, const QString& name);
    corvane_api::FolderPredefinedType getMailFolderPredefinedType(quint32 folderId, quint32 folderType);
    QList<int> getMailFoldersTypeForMoveLetters(quint32 sourceFolderType);
    QList<int> getMailFoldersTypeForMoveLetterWithCheckType(quint32 sourceType, const QList<quint32>& letterIds);
    QList<int> getMailFoldersTypeForMoveFolder(quint32 movedFolderType);
    corvane_api::MoveSideBarItemResult moveMailFolder(quint32 sourceId, quint32 destinationId);
    quint32 getUserDefinedMailFoldersCount();

    // Letters.
    QList<Letter> getLetters(quint32 folderId, quint32 startNumber, quint32 count, const LettersFilter& filter = {});
    quint32 getLettersCount(quint32 folderId, const LettersFilter& filter = {});
    quint32 getAllLettersCount();
    quint32 getMaxLenLetterMessage();
    Letter getLetter(quint32 letterId);
    bool saveLetter(const Letter& letter);
    bool sendLetter(const Letter& letter);
    corvane_api::MoveItemResult moveLetterToMailFolderAndHandleResponse(quint32 letterId, quint32 folderId);
    corvane_api::MoveItemResult moveAllLettersToMailFolder(quint32 sourceId, quint32 destinationId);
    corvane_api::MoveItemResult moveSelectedLettersToMailFolder(const QList<quint32>& letterIds, quint32 destinationId);
    bool markLetterAsRead(quint32 letterId, bool read);
    QList<Receipt> getLetterReceipts(quint32 letterId);

    // Contacts.
    QList<Contact> getContacts(bool skipRemoved);
    Contact getSelfContact();

    // Attachments.
    QList<Attachment> duplicateLetterAttachments(quint32 letterId);
    Attachment getAttachment(quint32 attachmentId);
    Attachment createAttachment(const QString& path);
    bool removeAttachment(quint32 attachmentId);
    bool exportAttachmentToFile(quint32 attachmentId, const QString& path);

    // Events: one listener per owner, kept in subscription order; a model
    // subscribes when it is made and unsubscribes in its destructor.
    void subscribeToEvents(const void* owner, EventListener listener);
    void unsubscribeFromEvents(const void* owner);

    // Migration and parameters.
    corvane_api::MigrationResult startMigration(const QString& inputFolder);
    corvane_api::MigrationCancellationResult stopMigration();
    MigrationStageData getMigrationStageInfo();
    corvane_api::MigrationProcessState getMigrationProcessState();
    int getParameterValue(const QString& keyName);
    bool updateParameterValue(const QString& keyName, int value);
    MigrationStatistics getMigrationStatistics();

    // Encryption.
    corvane_api::MassEncryptionResult startEncryption(bool mandatory);
    corvane_api::MassEncryptionResult startDecryption();
    corvane_api::MassEncryptionCancellationResult stopEncryption(EncryptionActionType action);
    corvane_api::MassEncryptionProcessState getMassEncryptionProcessState();
    bool encryptLetter(quint32 letterId);
    bool decryptLetter(quint32 letterId);
    EncryptionStageData getMassEncryptionProcessInfo();
    EncryptionStatistics getMassEncryptionStatistics(EncryptionActionType action);

private:
    CorvaneApiNative& native();

    CorvaneApiNative* native_;
};

// The one facade of the process.
CorvaneApi& corvaneApi();

} // namespace cvgui
