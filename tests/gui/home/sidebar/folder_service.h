// A folder tree served by FakeService: folders, unread and total counts, the
// service's allowed-type lists, and the results the folder operations answer.
#pragma once

#include <QApplication>
#include <QList>
#include <QString>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <set>

#include "fake_service.h"
#include "home/model/home_parts.h"

namespace cvtest {

// Answers the folder calls of a fake service from plain data, so that sidebar code runs against a
// tree the test controls. The constructor registers the handlers, and they read the members anew
// on each call: a changed tree, count or result shows up in the next answer. Operations return a
// preset result and do not edit the tree, so a test changes the tree itself and then sends the
// matching event through emitEvent().
struct FakeFolder {
    int id = 0;
    int type = 0;
    QString name;
    QList<FakeFolder> children;
};

// The handlers capture this, so the object must stay at its address for as long as the fake may be
// called.
class FolderService {
public:
    FolderService()
    {
        using namespace corvane_api;
        fake.on("GetMailFolders", [this] {
            MailFolderList list;
            for (const FakeFolder& f : tree) fill(list.add_items(), f);
            return list;
        });
        fake.on("GetLettersCount", [this](const LettersFilterRequest& r) {
            LettersCountResponse response;
            response.set_is_operation_successful(true);
            // The unread bit in the filter selects the unread map; a filter without it reads the
            // totals.
            const auto& counts = (r.filter_by() & FILTER_BY_LETTER_UNREAD) ? unread : total;
            const auto it = counts.find(static_cast<int>(r.mail_folder_id()));
            // A folder without an entry counts as 0, so tests list just the folders that matter to
            // them.
            response.set_count(it == counts.end() ? 0 : it->second);
            return response;
        });
        fake.on("GetMailFoldersTypeForCreateFolder", [this] { return types(createTypes); });
        // The id field of this request carries a folder type, not a folder id. A type without an
        // entry gets an empty list, which allows no destination.
        fake.on("GetMailFoldersTypeForMoveFolder",
                [this](const GetByIdRequest& r) { return types(moveFolderTypes[static_cast<int>(r.id())]); });
        fake.on("GetMailFoldersTypeForMoveLetters",
                [this](const GetByIdRequest& r) { return types(moveLetterTypes[static_cast<int>(r.id())]); });
        // Reads the same table as the call above, but takes the key from source_type.
        fake.on("GetMailFoldersTypeForMoveLetterWithCheckType", [this](const MailFoldersTypeForMoveLetterRequest& r) {
            return types(moveLetterTypes[static_cast<int>(r.source_type())]);
        });
        fake.on("GetMailFolderPredefinedType", [this](const MailFolderPredefinedTypeRequest& r) {
            MailFolderPredefinedTypeResponse response;
            response.set_operation_status(1);
            // This set holds folder ids, unlike the type tables.
            response.set_data(predefined.count(static_cast<int>(r.mail_folder_id())) ? PREDEFINED : NOT_PREDEFINED);
            return response;
        });
        // The status stays 1 whatever the result is, so a refusal such as a duplicate name travels
        // in data. A call that fails outright is set up with fake.fail() instead.
        fake.on("CreateMailFolder", [this](const CreateMailFolderRequest&) {
            CreateMailFolderResponse response;
            response.set_operation_status(1);
            response.set_data(createResult);
            return response;
        });
        fake.on("RenameMailFolder", [this](const RenameMailFolderRequest&) {
            RenameMailFolderResponse response;
            response.set_operation_status(1);
            response.set_data(renameResult);
            return response;
        });
        fake.on("RemoveMailFolder", [this](const GetByIdRequest&) {
            RemoveMailFolderResponse response;
            response.set_operation_status(1);
            response.set_data(removeResult);
            return response;
        });
        fake.on("ClearMailFolder", [this](const GetByIdRequest&) {
            ClearMailFolderResponse response;
            response.set_operation_status(1);
            response.set_data(clearResult);
            return response;
        });
        fake.on("MoveMailFolder", [this](const MoveMailFolderRequest&) {
            MoveMailFolderResponse response;
            response.set_operation_status(1);
            response.set_data(moveFolderResult);
            return response;
        });
        // The three letter moves share this answer, while moving a folder has its own result. It
        // is captured by copy below because this local variable ends with the constructor.
        const auto moveAnswer = [this] {
            MoveItemResponse response;
            response.set_operation_status(1);
            response.set_data(moveResult);
            return response;
        };
        fake.on("MoveLetterToMailFolderAndHandleResponse",
                [moveAnswer](const MoveLetterToMailFolderRequest&) { return moveAnswer(); });
        fake.on("MoveAllLettersToMailFolder",
                [moveAnswer](const MoveAllLettersToMailFolderRequest&) { return moveAnswer(); });
        fake.on("MoveSelectedLettersToMailFolder",
                [moveAnswer](const MoveSelectedLettersToMailFolderRequest&) { return moveAnswer(); });
    }

    // The predefined top-level folders: inbox 1, outbox 2, trash 3, audit 4, drafts 5.
    static QList<FakeFolder> standardTree()
    {
        // Each entry is id, type, name and children. Here the id is the type plus one, so the
        // trash is id 3 but type 2; mixing them up picks the wrong folder.
        return {{1, 0, QStringLiteral("Входящие"), {}},
                {2, 1, QStringLiteral("Исходящие"), {}},
                {3, 2, QStringLiteral("Удаленные"), {}},
                {4, 3, QStringLiteral("Аудит"), {}},
                {5, 4, QStringLiteral("Черновики"), {}}};
    }

    // Searches depth first and returns null for an unknown id. The pointer leads into tree, so
    // edits through it reach the next answer, but it does not survive adding or removing folders.
    FakeFolder* find(int id)
    {
        // A std::function lets the lambda call itself by name for each sub-level.
        std::function<FakeFolder*(QList<FakeFolder>&)> walk = [&](QList<FakeFolder>& level) -> FakeFolder* {
            for (FakeFolder& f : level) {
                if (f.id == id) return &f;
                if (FakeFolder* below = walk(f.children)) return below;
            }
            return nullptr;
        };
        return walk(tree);
    }

    // Delivers one service event to the GUI's listeners.
    void emitEvent(int type, int value)
    {
        // A failed assert leaves this helper but does not stop the calling test.
        ASSERT_TRUE(fake.emitEvent(type, value));
        // The wait is for the running total: the third event waits for three deliveries. Events
        // sent directly through fake would put this count behind.
        ASSERT_TRUE(fake.waitForDeliveries(++emitted_));
    }

    FakeService fake;
    QList<FakeFolder> tree = standardTree();
    std::map<int, int> unread;
    std::map<int, int> total;
    QList<int> createTypes{0, 1, 4, 5};
    // The key is the type of the moved folder and the value the types it may go to: type 0 may go
    // under 0 or 5, type 5 only under 5.
    std::map<int, QList<int>> moveFolderTypes{{0, {0, 5}}, {1, {1, 5}}, {4, {4, 5}}, {5, {5}}};
    std::map<int, QList<int>> moveLetterTypes{{0, {0, 2, 5}}, {1, {1, 2, 5}}, {2, {2, 5}}, {4, {4, 2, 5}}, {5, {2, 5}}};
    std::set<int> predefined{1, 2, 3, 4, 5};
    // Operations succeed until a test sets another result.
    corvane_api::CreateItemResult createResult = corvane_api::NO_ERROR_CREATE_ITEM;
    corvane_api::RenameItemResult renameResult = corvane_api::NO_ERROR_RENAME_ITEM;
    corvane_api::RemoveItemResult removeResult = corvane_api::NO_ERROR_REMOVE_ITEM;
    corvane_api::ClearItemResult clearResult = corvane_api::NO_ERROR_CLEAR_ITEM;
    corvane_api::MoveItemResult moveResult = corvane_api::NO_ERROR_MOVE_ITEM;
    corvane_api::MoveSideBarItemResult moveFolderResult = corvane_api::NO_ERROR_MOVE_SIDEBAR_ITEM;

private:
    // Copies a folder and then its children recursively, keeping their order. The name is
    // converted to UTF-8.
    static void fill(corvane_api::MailFolder* out, const FakeFolder& f)
    {
        out->set_id(static_cast<quint32>(f.id));
        out->set_type(static_cast<corvane_api::MailFolderType>(f.type));
        out->set_name(f.name.toStdString());
        for (const FakeFolder& c : f.children) fill(out->add_children(), c);
    }
    static corvane_api::MailFolderTypeList types(const QList<int>& list)
    {
        corvane_api::MailFolderTypeList out;
        for (int t : list) out.add_item(static_cast<corvane_api::MailFolderType>(t));
        return out;
    }
    std::size_t emitted_ = 0;
};

} // namespace cvtest
