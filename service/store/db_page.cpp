#include "store/db_page.h"

#include <string>

#include <SQLiteCpp/Column.h>

#include "core/logger.h"

namespace cv::db {

namespace {

// Ids per statement: a page of 30 takes one statement, the mass encryption's 100 take two.
// Slots left over stay NULL, which matches no row.
constexpr size_t kIdsPerStatement = 64;

std::string IdSlots()
{
    std::string slots = "?";
    for (size_t i = 1; i < kIdsPerStatement; ++i) {
        slots += ", ?";
    }
    return slots;
}

// The per-letter readers' orders, spelled out: their statements read each letter's rows
// through the index on ( letter_id, type, date ) and on ( letter_id ).
const std::string& EnvelopesSql()
{
    static const std::string sql =
        "SELECT id, name, type, receiver_type, date, sender_id, receiver_id, letter_id FROM envelopes  WHERE letter_id IN"
        " ( " +
        IdSlots() + " )  ORDER BY letter_id, type, date, id;";
    return sql;
}

const std::string& AttachmentIdsSql()
{
    static const std::string sql =
        "SELECT letter_id, id FROM attachments  WHERE letter_id IN ( " + IdSlots() + " )  ORDER BY letter_id, id;";
    return sql;
}

uint32_t ToU32(const SQLite::Column& column)
{
    return static_cast<uint32_t>(column.getInt64());
}

// Runs `sql` for each slice of the ids and hands every row to `onRow`.
template <typename OnRow>
bool ForEachRowOfIds(Db& db, const std::string& sql, const std::vector<uint32_t>& ids, OnRow&& onRow)
{
    for (size_t first = 0; first < ids.size(); first += kIdsPerStatement) {
        auto stmt = db.Prepare(sql);
        const size_t end = std::min(ids.size(), first + kIdsPerStatement);
        for (size_t i = first; i < end; ++i) {
            internal::BindArg(*stmt, static_cast<int>(i - first + 1), ids[i]);
        }
        while (db.ExecStep(*stmt)) {
            onRow(*stmt);
        }
        if (!stmt->isDone()) {
            return false;
        }
    }
    return true;
}

} // namespace

std::unordered_map<uint32_t, std::vector<DbEnvelopeRow>> GetEnvelopesOfLetters(Db& db,
                                                                               const std::vector<uint32_t>& letterIds)
{
    std::unordered_map<uint32_t, std::vector<DbEnvelopeRow>> result;
    try {
        const bool read = ForEachRowOfIds(db, EnvelopesSql(), letterIds, [&](SQLite::Statement& s) {
            DbEnvelopeRow row;
            row.id = ToU32(s.getColumn(0));
            row.name = s.getColumn(1).getString();
            row.type = s.getColumn(2).getInt();
            row.receiver_type = s.getColumn(3).getInt();
            row.date = s.getColumn(4).getInt64();
            row.sender_id = ToU32(s.getColumn(5));
            row.receiver_id = ToU32(s.getColumn(6));
            row.letter_id = ToU32(s.getColumn(7));
            result[row.letter_id].push_back(std::move(row));
        });
        if (!read) {
            return {};
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select envelopes: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

std::unordered_map<uint32_t, std::vector<uint32_t>> GetAttachmentIdsOfLetters(Db& db,
                                                                              const std::vector<uint32_t>& letterIds)
{
    std::unordered_map<uint32_t, std::vector<uint32_t>> result;
    try {
        const bool read = ForEachRowOfIds(db, AttachmentIdsSql(), letterIds, [&](SQLite::Statement& s) {
            result[ToU32(s.getColumn(0))].push_back(ToU32(s.getColumn(1)));
        });
        if (!read) {
            return {};
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select attachment ids: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

} // namespace cv::db
