// The bulk mode writes the search rows of a group at its commit: the index ends up as the
// same saves one by one leave it.
#include <map>

#include "db_storage_test_util.h"
#include "store/db_search.h"

namespace storetest {
namespace {

struct Outcome {
    std::vector<std::string> rows;
    std::map<std::string, uint64_t> found;
};

Outcome SaveTheSameLetters(bool bulk)
{
    cvtest::TempDir work(bulk ? "bulk-search" : "single-search");
    auto store = cv::CreateDbStorage(work.str(), nullptr);
    auto db = std::dynamic_pointer_cast<cv::DbStorage>(store);
    EXPECT_TRUE(store->SyncContacts({std::make_shared<cv::Contact>(kSelf, "Self node"),
                                     std::make_shared<cv::Contact>(kPeer, "Peer node"),
                                     std::make_shared<cv::Contact>(kThird, "Third node")}));
    const uint32_t inbox = store->GetRootMailFolderId(INBOX_FOLDER);
    const uint32_t drafts = store->GetRootMailFolderId(DRAFTS_FOLDER);
    auto make = [&](LetterType type, uint32_t folder, const std::string& subject, const std::string& text) {
        auto letter =
            std::make_shared<Letter>(type, kDate, "7", subject, text, type == LETTER_INCOMING ? kPeer : kSelf);
        letter->SetFolderId(folder);
        return letter;
    };
    if (bulk) {
        EXPECT_TRUE(db->BeginBulk());
    }

    auto plain = make(LETTER_INCOMING, inbox, "plain", "alpha");
    EXPECT_TRUE(store->SaveLetter(plain, false));
    auto draft = make(LETTER_OUTGOING_DRAFT, drafts, "draft", "receivers");
    draft->AddReceiver(cv::LetterReceiver(kPeer, RECEIVER_TO));
    draft->AddReceiver(cv::LetterReceiver(kThird, RECEIVER_COPY));
    EXPECT_TRUE(store->SaveLetter(draft, false));
    cvtest::WriteFile(work.path() / "report.pdf", "report");
    auto file = cv::Attachment::FromFile((work.path() / "report.pdf").string(), "report.pdf");
    EXPECT_TRUE(store->SaveAttachment(file, false));
    auto withFile = make(LETTER_INCOMING, inbox, "with file", "gamma");
    withFile->SetAttachmentIds({file->GetId()});
    EXPECT_TRUE(store->SaveLetter(withFile, false));
    if (bulk) {
        EXPECT_TRUE(db->CommitBulk());
    }

    // Saved again in the next group: the row comes from the index.
    plain->SetMessageText("beta", true);
    EXPECT_TRUE(store->SaveLetter(plain, false));
    // Twice in one group: the last text counts.
    withFile->SetMessageText("delta", true);
    EXPECT_TRUE(store->SaveLetter(withFile, false));
    withFile->SetMessageText("epsilon", true);
    EXPECT_TRUE(store->SaveLetter(withFile, false));
    // A text too long for the row becomes an attachment.
    EXPECT_TRUE(store->SaveLetter(make(LETTER_INCOMING, inbox, "long", Repeat("я", 100001)), false));
    // A failing save leaves no row.
    auto bad = make(LETTER_INCOMING, inbox, "bad", "zeta");
    bad->SetAttachmentIds({987654});
    EXPECT_FALSE(store->SaveLetter(bad, false));
    // Attachments added in a batch are named in their letter's row, as a save names them.
    auto late = std::make_shared<cv::Attachment>(0, "late.doc", (work.path() / "report.pdf").string(), kDate, 6,
                                                 draft->GetId(), 0, cv::CryptData());
    EXPECT_TRUE(store->AddExternalAttachments({late}));
    // A renamed contact rewrites the rows of its letters.
    EXPECT_TRUE(store->SyncContacts({std::make_shared<cv::Contact>(kPeer, "Renamed node")}));
    EXPECT_TRUE(store->SaveLetter(make(LETTER_INCOMING, inbox, "last", "eta"), false));
    auto second = make(LETTER_OUTGOING_DRAFT, drafts, "second draft", "theta");
    second->AddReceiver(cv::LetterReceiver(kThird, RECEIVER_TO));
    EXPECT_TRUE(store->SaveLetter(second, false));
    if (bulk) {
        EXPECT_TRUE(db->EndBulk());
    }

    Outcome outcome;
    for (const char* word : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "report", "late", "Renamed",
                             "Third", "Peer", "long", "яяя"}) {
        auto filter = std::make_shared<cv::LettersFilter>();
        filter->folderId = inbox;
        filter->searchPhrase = word;
        outcome.found[word] = store->GetLettersCount(filter);
        filter->folderId = drafts;
        outcome.found[word] += 1000 * store->GetLettersCount(filter);
    }
    store.reset();
    db.reset();
    SQLite::Database dbFile((work.path() / "cv.db").string(), SQLite::OPEN_READONLY);
    SQLite::Statement stmt(dbFile, "SELECT rowid, reg_number, subject, length(message), sender, receivers, attachments,"
                                   " typeof(message) FROM letters_search ORDER BY rowid");
    while (stmt.executeStep()) {
        std::string row;
        for (int i = 0; i < stmt.getColumnCount(); ++i) row += stmt.getColumn(i).getString() + "|";
        outcome.rows.push_back(row);
    }
    return outcome;
}

TEST(BulkSearchTest, GroupsIndexLettersAsSingleSavesDo)
{
    const Outcome single = SaveTheSameLetters(false);
    const Outcome bulk = SaveTheSameLetters(true);
    EXPECT_EQ(bulk.rows, single.rows);
    EXPECT_EQ(bulk.found, single.found);
    // And that is the index intended.
    EXPECT_EQ(single.rows.size(), 6u);
    // (incoming letters have no receipts, so a renamed sender stays in their rows; the rename
    // rewrites the first draft's receivers from its sent receipts: none)
    const std::map<std::string, uint64_t> expected{
        {"alpha", 0},  {"beta", 1},    {"gamma", 0},   {"delta", 0},    {"epsilon", 1}, {"zeta", 0}, {"eta", 1},
        {"report", 1}, {"late", 1000}, {"Renamed", 1}, {"Third", 1000}, {"Peer", 3},    {"long", 1}, {"яяя", 0},
    };
    EXPECT_EQ(single.found, expected);
}

} // namespace
} // namespace storetest
