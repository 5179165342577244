#include "store/db_sort_keys.h"

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/logger.h"
#include "store/db.h"

namespace cv::db {

namespace sort_keys {

namespace {

// A letter's sending (type 1) or receiving (type 2) date: the first of its
// receipts of that type in date order, an undated one first. This is the
// receipt the list's sub-select finds through envelopes_idx2.
std::string DateOf(int type, const char* letter)
{
    return fmt::format("( SELECT date FROM envelopes WHERE letter_id = {} AND type = {} ORDER BY date LIMIT 1 )",
                       letter, type);
}

// The search table's stored text: the receivers are its fifth column.
constexpr const char* kSearchContent = "letters_search_content";
constexpr const char* kReceiversColumn = "c4";
// The search table's row sizes: one small row per search row, written after
// the stored text on an insert and deleted with it. Triggers watch this
// table rather than the stored text: any trigger makes each statement on its
// table keep a statement journal of the pages it changes, and text rows span
// many pages while size rows do not.
constexpr const char* kSearchSizes = "letters_search_docsize";

std::string TableSql()
{
    return "CREATE TABLE letters_sort_keys( letter_id INTEGER PRIMARY KEY, folder_id, sending_date, receiving_date,"
           " in_search, receivers )";
}

// Index order equals each list's order: sending date with the undated last
// (ascending), receiving date with the undated first, receivers of letters
// that have a search row; the row id (letter id) breaks ties.
std::vector<std::pair<std::string, std::string>> IndexSql()
{
    return {
        {"letters_sort_keys_sending_idx",
         "CREATE INDEX letters_sort_keys_sending_idx ON letters_sort_keys( folder_id, sending_date IS NULL,"
         " sending_date )"},
        {"letters_sort_keys_receiving_idx",
         "CREATE INDEX letters_sort_keys_receiving_idx ON letters_sort_keys( folder_id, receiving_date )"},
        {"letters_sort_keys_receivers_idx",
         "CREATE INDEX letters_sort_keys_receivers_idx ON letters_sort_keys( folder_id, in_search, receivers )"},
    };
}

std::string InsertKeysOf(const char* letter, const char* folder)
{
    return fmt::format(
        "INSERT OR REPLACE INTO letters_sort_keys( letter_id, folder_id, sending_date, receiving_date, in_search,"
        " receivers ) VALUES( {0}, {1}, {2}, {3}, EXISTS( SELECT 1 FROM {4} WHERE id = {0} ),"
        " ( SELECT {5} FROM {4} WHERE id = {0} ) );",
        letter, folder, DateOf(1, letter), DateOf(2, letter), kSearchContent, kReceiversColumn);
}

// Sets a letter's date of one receipt type again when it changed; a receipt
// usually leaves it as it is (a later one, or one dated alike), and an
// unchanged row and index entry are not rewritten.
std::string RefreshDate(const char* column, int type, const char* letter, const std::string& when)
{
    return fmt::format("UPDATE letters_sort_keys SET {0} = {1} WHERE {2}letter_id = {3} AND {0} IS NOT {1};", column,
                       DateOf(type, letter), when, letter);
}

std::string RefreshDatesOf(const char* letter)
{
    return RefreshDate("sending_date", 1, letter, "") + " " + RefreshDate("receiving_date", 2, letter, "");
}

// Only the date of the receipt's own type can change.
std::string RefreshDateOfType(const char* row)
{
    const std::string letter = fmt::format("{}.letter_id", row);
    return RefreshDate("sending_date", 1, letter.c_str(), fmt::format("{}.type = 1 AND ", row)) + " " +
           RefreshDate("receiving_date", 2, letter.c_str(), fmt::format("{}.type = 2 AND ", row));
}

std::string SetNoSearchRow(const char* letter)
{
    return fmt::format("UPDATE letters_sort_keys SET in_search = 0, receivers = NULL WHERE letter_id = {};", letter);
}

std::string SetSearchRow()
{
    // Skips the rewrite (and its index update) when the text stays the same.
    const std::string text = fmt::format("( SELECT {} FROM {} WHERE id = NEW.id )", kReceiversColumn, kSearchContent);
    return fmt::format("UPDATE letters_sort_keys SET in_search = 1, receivers = {0} WHERE letter_id = NEW.id AND"
                       " ( in_search IS NOT 1 OR receivers IS NOT {0} );",
                       text);
}

std::vector<std::pair<std::string, std::string>> TriggerSql()
{
    const auto trigger = [](const char* name, const std::string& when, const std::string& body) {
        return std::pair<std::string, std::string>(name,
                                                   fmt::format("CREATE TRIGGER {} {} BEGIN {} END", name, when, body));
    };
    return {
        trigger("letters_sort_keys_letter_insert", "AFTER INSERT ON letters", InsertKeysOf("NEW.id", "NEW.folder_id")),
        trigger("letters_sort_keys_letter_update",
                "AFTER UPDATE OF id, folder_id ON letters WHEN OLD.id IS NOT NEW.id OR OLD.folder_id IS NOT"
                " NEW.folder_id",
                "DELETE FROM letters_sort_keys WHERE letter_id = OLD.id; " + InsertKeysOf("NEW.id", "NEW.folder_id")),
        trigger("letters_sort_keys_letter_delete", "AFTER DELETE ON letters",
                "DELETE FROM letters_sort_keys WHERE letter_id = OLD.id;"),
        trigger("letters_sort_keys_receipt_insert", "AFTER INSERT ON envelopes WHEN NEW.type IN ( 1, 2 )",
                RefreshDateOfType("NEW")),
        trigger("letters_sort_keys_receipt_update",
                "AFTER UPDATE OF type, date, letter_id ON envelopes WHEN OLD.type IN ( 1, 2 ) OR NEW.type IN ( 1, 2 )",
                RefreshDatesOf("OLD.letter_id") + " " + RefreshDatesOf("NEW.letter_id")),
        trigger("letters_sort_keys_receipt_delete", "AFTER DELETE ON envelopes WHEN OLD.type IN ( 1, 2 )",
                RefreshDateOfType("OLD")),
        trigger("letters_sort_keys_search_insert", fmt::format("AFTER INSERT ON {}", kSearchSizes), SetSearchRow()),
        trigger("letters_sort_keys_search_update", fmt::format("AFTER UPDATE ON {}", kSearchSizes),
                "UPDATE letters_sort_keys SET in_search = 0, receivers = NULL WHERE letter_id = OLD.id AND"
                " OLD.id IS NOT NEW.id; " +
                    SetSearchRow()),
        trigger("letters_sort_keys_search_delete", fmt::format("AFTER DELETE ON {}", kSearchSizes),
                SetNoSearchRow("OLD.id")),
    };
}

std::string FillSql()
{
    return fmt::format(
        "INSERT INTO letters_sort_keys( letter_id, folder_id, sending_date, receiving_date, in_search, receivers )"
        " SELECT letters.id, letters.folder_id, {0}, {1}, s.id IS NOT NULL, s.{3} FROM letters"
        " LEFT JOIN {2} AS s ON s.id = letters.id;",
        DateOf(1, "letters.id"), DateOf(2, "letters.id"), kSearchContent, kReceiversColumn);
}

// Every object of the family by name, with its text.
std::map<std::string, std::string> Expected()
{
    std::map<std::string, std::string> objects;
    objects.emplace(kTable, TableSql());
    for (const auto& entry : IndexSql()) {
        objects.insert(entry);
    }
    for (const auto& entry : TriggerSql()) {
        objects.insert(entry);
    }
    return objects;
}

struct Present {
    std::string type;
    std::string sql;
};

std::map<std::string, Present> Existing(SQLite::Database& database)
{
    std::map<std::string, Present> objects;
    SQLite::Statement stmt(database,
                           "SELECT name, type, sql FROM sqlite_master WHERE name LIKE 'letters\\_sort\\_keys%' ESCAPE "
                           "'\\';");
    while (stmt.executeStep()) {
        objects[stmt.getColumn(0).getString()] = {stmt.getColumn(1).getString(), stmt.getColumn(2).getString()};
    }
    return objects;
}

void DropExisting(SQLite::Database& database)
{
    const auto existing = Existing(database);
    // Triggers and indexes first: dropping the table takes its own indexes,
    // never the triggers on the other tables.
    for (const char* type : {"trigger", "index", "table"}) {
        for (const auto& [name, object] : existing) {
            if (object.type == type) {
                database.exec(fmt::format("DROP {} IF EXISTS \"{}\";", type, name));
            }
        }
    }
}

} // namespace

bool Match(SQLite::Database& database)
{
    const auto expected = Expected();
    const auto existing = Existing(database);
    if (existing.size() != expected.size()) {
        return false;
    }
    for (const auto& [name, sql] : expected) {
        const auto it = existing.find(name);
        if (it == existing.end() || it->second.sql != sql) {
            return false;
        }
    }
    return true;
}

bool Ensure(SQLite::Database& database)
{
    try {
        if (Match(database)) {
            return true;
        }
        const auto started = std::chrono::steady_clock::now();
        database.exec("BEGIN IMMEDIATE TRANSACTION;");
        try {
            // Another connection may have made them while this one waited.
            if (!Match(database)) {
                DropExisting(database);
                database.exec(TableSql() + ";");
                database.exec(FillSql());
                for (const auto& [name, sql] : IndexSql()) {
                    database.exec(sql + ";");
                }
                for (const auto& [name, sql] : TriggerSql()) {
                    database.exec(sql + ";");
                }
            }
            database.exec("COMMIT TRANSACTION;");
        } catch (const SQLite::Exception&) {
            if (sqlite3_get_autocommit(database.getHandle()) == 0) {
                database.exec("ROLLBACK TRANSACTION;");
            }
            throw;
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        LOG_INFO("Letter sort keys built in {} ms", ms);
        return Match(database);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to build the letter sort keys: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
}

void Drop(SQLite::Database& database)
{
    DropExisting(database);
}

} // namespace sort_keys

bool Db::HasSortKeys()
{
    if (!database_) {
        return false;
    }
    std::lock_guard<std::mutex> guard(sortKeys_.lock);
    try {
        // Any change of the schema (by this connection or another) bumps the
        // version; only then are the objects looked at again.
        SQLite::Statement stmt(*database_, "PRAGMA schema_version;");
        const int64_t version = stmt.executeStep() ? stmt.getColumn(0).getInt64() : -1;
        if (version != sortKeys_.schemaVersion || version == -1) {
            sortKeys_.ready = sort_keys::Match(*database_);
            sortKeys_.schemaVersion = version;
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to check the letter sort keys: {} (sql: {})", e.what(), e.getErrorStr());
        sortKeys_.schemaVersion = -1;
        sortKeys_.ready = false;
    }
    return sortKeys_.ready;
}

} // namespace cv::db
