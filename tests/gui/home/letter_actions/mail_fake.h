// A mail store answered by FakeService: folders, letters, attachments,
// receipts and contacts, with the writes the actions make recorded; and a
// folder and file chooser whose answers the test gives.
#pragma once

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/contacts_api.h"
#include "fake_service.h"
#include "service_fake.h"
#include "widgets/input_controls.h"

namespace cvtest {

// Ids of the folders that the GetMailFolders handler lists. The enum is unscoped over quint32, so
// its values can be passed where a plain folder id is wanted.
enum Folder : quint32 { kInbox = 1, kOutbox = 2, kTrash = 3, kAudit = 4, kDrafts = 5 };

// The data behind the handlers of installMail(), shared by reference. A test sets the contents and
// answers, and reads back what the handlers recorded. Handlers look at it on each call, so changes
// made between calls take effect; it must outlive the last call.
struct MailState {
    // Ids missing here, such as 0x0D, serve the tests as nodes outside the address book.
    std::vector<std::pair<quint32, std::string>> contacts{{0x0A, "Alpha"}, {0x0B, "Beta"}, {0x0C, "Gamma"}};
    std::map<quint32, corvane_api::Attachment> attachments;
    std::map<quint32, corvane_api::Letter> letters;
    std::map<quint32, corvane_api::ReceiptList> receipts;
    // Attachment ids whose export answers false; the attempt is still recorded in exports.
    std::set<quint32> failingExports;
    // Attachment id and target path, in call order.
    std::vector<std::pair<quint32, std::string>> exports;
    // Travels in the response's data field; the operation status stays 1 whatever is chosen here.
    corvane_api::MoveItemResult moveAnswer = corvane_api::NO_ERROR_MOVE_ITEM;
    // Letter id first, then the target folder id, recorded even if moveAnswer is an error.
    std::vector<std::pair<quint32, quint32>> moves;
    bool sendAnswer = true;
    // Answers both EncryptLetter and DecryptLetter.
    bool encryptAnswer = true;
    std::vector<corvane_api::MarkLetterAsReadRequest> marks;
};

inline corvane_api::MailFolder folder(quint32 id, corvane_api::MailFolderType type, const char* name)
{
    corvane_api::MailFolder f;
    f.set_id(id);
    f.set_type(type);
    f.set_name(name);
    return f;
}

// Registers the handlers, which capture state by reference, and then loads the contacts. Contacts
// wanted in that first load must be in state before the call.
inline void installMail(FakeService& fake, MailState& state)
{
    fake.on("GetContacts", [&state] { return contactList(state.contacts); });
    // Fixed, so changing state.contacts does not change who the user is.
    fake.on("GetSelfContact", [] { return contact(0x0A, "Alpha"); });
    fake.on("GetMailFolders", [] {
        corvane_api::MailFolderList list;
        *list.add_items() = folder(kInbox, corvane_api::INBOX_FOLDER, "Входящие");
        *list.add_items() = folder(kOutbox, corvane_api::OUTBOX_FOLDER, "Исходящие");
        *list.add_items() = folder(kTrash, corvane_api::TRASH_FOLDER, "Удаленные");
        *list.add_items() = folder(kAudit, corvane_api::AUDIT_FOLDER, "Аудит");
        *list.add_items() = folder(kDrafts, corvane_api::DRAFTS_FOLDER, "Черновики");
        return list;
    });
    fake.on("GetAttachment", [&state](const corvane_api::GetByIdRequest& request) {
        // An unknown id gives an empty optional, unlike GetLetter and GetLetterReceipts below,
        // which answer with an empty message.
        std::optional<corvane_api::Attachment> found;
        if (const auto at = state.attachments.find(request.id()); at != state.attachments.end()) found = at->second;
        return found;
    });
    fake.on("ExportAttachmentToFile", [&state](const corvane_api::ExportAttachmentRequest& request) {
        // Recorded before the result is decided, so failed exports can be checked too.
        state.exports.emplace_back(request.id(), request.path());
        return state.failingExports.count(request.id()) == 0;
    });
    fake.on("MoveLetterToMailFolderAndHandleResponse", [&state](const corvane_api::MoveLetterToMailFolderRequest& r) {
        state.moves.emplace_back(r.letter_id(), r.mail_folder_id());
        corvane_api::MoveItemResponse response;
        response.set_operation_status(1);
        response.set_data(state.moveAnswer);
        return response;
    });
    fake.on("SendLetter", [&state](const corvane_api::Letter&) { return state.sendAnswer; });
    fake.on("EncryptLetter", [&state](const corvane_api::EncryptLetterRequest&) { return state.encryptAnswer; });
    fake.on("DecryptLetter", [&state](const corvane_api::DecryptLetterRequest&) { return state.encryptAnswer; });
    fake.on("MarkLetterAsRead", [&state](const corvane_api::MarkLetterAsReadRequest& request) {
        state.marks.push_back(request);
        return true;
    });
    fake.on("GetLetter", [&state](const corvane_api::GetByIdRequest& request) {
        const auto at = state.letters.find(request.id());
        // An unknown id gives a default letter, whose id is 0.
        return at == state.letters.end() ? corvane_api::Letter() : at->second;
    });
    fake.on("GetLetterReceipts", [&state](const corvane_api::GetByIdRequest& request) {
        const auto at = state.receipts.find(request.id());
        // A letter without an entry simply has no receipts, so tests need no setup for that case.
        return at == state.receipts.end() ? corvane_api::ReceiptList() : at->second;
    });
    // Has to come last: the handlers must be in place before anything asks for contacts.
    cvgui::ContactsApi::instance().load();
}

// Only builds the message; a test must put it into MailState::attachments itself, under the same
// id, because the handler searches by map key.
inline corvane_api::Attachment attachment(quint32 id, const std::string& name, quint32 size = 10, quint32 created = 0)
{
    corvane_api::Attachment a;
    a.set_id(id);
    a.set_name(name);
    a.set_size(size);
    a.set_creation_date_time(created);
    return a;
}

// Chooses what the test says, when it says so.
class RecordingChooser : public cvgui::FileChooser {
public:
    // One recorded question. done is kept uncalled until answer(), which lets a test look at the
    // state while the chooser is still open.
    struct Request {
        bool directory = true;
        QString title;
        QString suggestedName;
        std::function<void(const QString&)> done;
    };
    bool chooseDirectory(QWidget*, const QString& title, std::function<void(const QString&)> done) override
    {
        // Returns true at once without an answer; suggestedName stays empty, as a directory has
        // none.
        requests.push_back({true, title, {}, std::move(done)});
        return true;
    }
    bool chooseSaveFile(QWidget*, const QString& title, const QString& suggestedName,
                        std::function<void(const QString&)> done) override
    {
        requests.push_back({false, title, suggestedName, std::move(done)});
        return true;
    }
    // Answers the last request.
    void answer(const QString& path) { requests.back().done(path); }

    // Entries stay after being answered, so a test can count them. answer() takes the last one and
    // needs at least one to be there.
    std::vector<Request> requests;
};

// Texts of the message boxes on screen, sorted so that a test can compare them with a fixed list
// whatever order the boxes are found in.
inline std::vector<QString> boxTexts()
{
    std::vector<QString> texts;
    for (auto* box : visibleBoxes()) texts.push_back(box->messageLabel()->text());
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Closes every box on screen with its first button.
inline void closeBoxes()
{
    for (auto* box : visibleBoxes()) press(box->positiveButton());
    settle();
}

} // namespace cvtest
