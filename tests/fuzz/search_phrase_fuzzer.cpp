// A user's search phrase, any bytes, through the letter search of a real mail
// database: the prepared phrase must never be refused by the full-text engine.
//
// Input: byte 0 chooses the searched fields (low six bits; 0 = all) and, in
// its two high bits, whether the phrase is taken as it is or repeated to the
// longest accepted length, to 64 KiB or to 2 MiB; byte 1 the order, its
// direction, the filters and whether the cache is used; the rest is the
// phrase. A phrase beyond the bounds must be refused before any query runs.
#include <cstdint>
#include <string>

#include "core/letters_filter.h"
#include "fuzz_util.h"
#include "store/db.h"
#include "store/db_search.h"

namespace {

using cv::fuzz::Fail;

constexpr uint32_t kFolder = 1;
constexpr uint32_t kOrders[] = {
    cv::db::kOrderByCreationDate, cv::db::kOrderBySendingDate, cv::db::kOrderByReceivingDate, cv::db::kOrderByRegNum,
    cv::db::kOrderBySubject,      cv::db::kOrderBySender,      cv::db::kOrderByReceiver};

cv::db::Db& Database()
{
    static cv::db::Db* db = [] {
        auto* made = new cv::db::Db();
        if (!made->Open((cv::fuzz::RunDir::Path() / "mail.db").string(), false)) Fail("open");
        struct Row {
            const char* reg;
            const char* subject;
            const char* body;
            uint32_t sender;
        };
        const Row rows[] = {
            {"1", "Отчёт за май", "Сводка \"по складу\" OR запасы", 0x10},
            {"12-А", "Счёт №45", "abc_1 x.y (скобки) col:x", 0x20},
            {"", "NOT AND OR", "* ^ - + NEAR(a b) \"", 0x10},
        };
        made->CreateContact(0x10, "Иванов", false);
        made->CreateContact(0x20, "Petrov", false);
        for (const Row& r : rows) {
            const uint32_t id =
                made->CreateLetter(r.reg, 1, kFolder, r.sender, 1, r.subject, std::string(r.body), 0, {});
            if (id == 0 || !made->AddLetterToSearch(id)) Fail("fill");
            made->CreateEnvelope("env", 1, 0, 5, r.sender, 0x20, id);
            made->CreateAttachment("отчёт (копия).docx", 1, 1, id, "", 0, {});
            made->UpdateLetterSearchReceivers(id);
            made->UpdateLetterSearchAttachments(id);
        }
        return made;
    }();
    return *db;
}

size_t StepAll(SQLite::Statement& stmt)
{
    size_t rows = 0;
    while (stmt.executeStep()) ++rows;
    return rows;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    cv::db::Db& db = Database();
    auto filter = std::make_shared<cv::LettersFilter>();
    filter->folderId = kFolder;
    filter->searchBy = data[0] & 0x3F;
    filter->orderBy = static_cast<corvane_api::OrderBy>(kOrders[(data[1] & 0x0F) % std::size(kOrders)]);
    filter->order = (data[1] & 0x10) != 0 ? corvane_api::ORDER_DESCENDING : corvane_api::ORDER_ASCENDING;
    filter->filterBy = (data[1] >> 5) & 3;
    filter->cache = (data[1] & 0x80) != 0;
    filter->searchPhrase.assign(reinterpret_cast<const char*>(data + 2), size - 2);
    constexpr size_t kStretch[] = {0, cv::db::kMaxSearchPhraseBytes, size_t{64} << 10, size_t{2} << 20};
    if (const size_t length = kStretch[data[0] >> 6]; length > 0 && !filter->searchPhrase.empty()) {
        const std::string piece = filter->searchPhrase;
        while (filter->searchPhrase.size() + piece.size() <= length) filter->searchPhrase += piece;
    }
    const auto refusal = cv::db::SearchPhraseError(filter->searchPhrase);

    const std::string prepared = cv::db::PrepareFtsPhrase(filter->searchPhrase);
    if (prepared.size() > 4 * filter->searchPhrase.size() + 1) Fail("prepared phrase grows without bound");

    cv::db::DbSearch search;
    if (refusal) {
        for (int which = 0; which < 2; ++which) {
            try {
                if (which == 0) {
                    search.getCountStmt(db, filter);
                } else {
                    search.getLettersStmt(db, filter, cv::LettersPack{0, 100});
                }
                Fail("a phrase beyond the bounds was searched: " + *refusal);
            } catch (const SQLite::Exception& e) {
                if (*refusal != e.what()) Fail(std::string("refused for another reason: ") + e.what());
            }
        }
        return 0;
    }
    try {
        auto count = search.getCountStmt(db, filter);
        if (!count->executeStep()) Fail("no count");
        const int64_t total = count->getColumn(0).getInt64();
        auto letters = search.getLettersStmt(db, filter, cv::LettersPack{0, 100});
        if (static_cast<int64_t>(StepAll(*letters)) != total) Fail("count and rows differ");
    } catch (const SQLite::Exception& e) {
        Fail(std::string("search failed: ") + e.what() + " phrase prepared as '" + prepared + "'");
    }
    return 0;
}
