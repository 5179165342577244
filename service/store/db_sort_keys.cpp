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
           " in_search, receivers, unread, attached, sender_id, sender_known )";
}

// Letters per folder and class (the filters' bits and whether the sender is
// a known contact: what the list's filters and joins ask), kept by triggers
// on the sort keys: a folder's count reads a few rows instead of walking the
// folder. Whether a letter has a search row is left out: a search row is
// rewritten (deleted and written again) several times as a letter is saved,
// and counting each time would cost every save; the few letters without one
// are counted from the receivers index instead.
std::string CountsTableSql()
{
    return fmt::format("CREATE TABLE {}( folder_id, unread, attached, sender_known, n,"
                       " PRIMARY KEY( folder_id, unread, attached, sender_known ) ) WITHOUT ROWID",
                       kCountsTable);
}

// Letters whose class (folder, unread, attachments, known sender) changed, in the order of
// the changes, written by triggers on the sort keys: a searching connection that keeps a folder's
// letters as sets brings them up to date from the rows past the last it read, instead of
// reading the folder again after every write. Only the newest rows are kept; a reader that
// finds its last row gone reads everything again. A row without a letter says that every
// letter may have changed (the family was built again).
std::string LogTableSql()
{
    return fmt::format("CREATE TABLE {}( seq INTEGER PRIMARY KEY, letter_id )", kLogTable);
}

// The first row of a log built again: numbered past any row of an earlier log (a
// microsecond clock; rows are never written that fast), so a reader that remembers one
// of those sees its rows gone.
std::string SeedLogSql()
{
    const auto now =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return fmt::format("INSERT INTO {}( seq, letter_id ) VALUES( {}, NULL );", kLogTable, now);
}

std::string LogChange(const char* row)
{
    return fmt::format("INSERT INTO {}( letter_id ) VALUES( {}.letter_id );", kLogTable, row);
}

std::string ClassChanged()
{
    return "OLD.folder_id IS NOT NEW.folder_id OR OLD.unread IS NOT NEW.unread OR OLD.attached IS NOT NEW.attached"
           " OR OLD.sender_id IS NOT NEW.sender_id OR OLD.sender_known IS NOT NEW.sender_known";
}

// A letter's class columns as the list's filters and joins see them.
std::string UnreadOf(const char* row)
{
    return fmt::format("( {0}.type IS 1 OR {0}.type IS 6 )", row);
}

std::string AttachedOf(const char* letter)
{
    return fmt::format("EXISTS( SELECT 1 FROM attachments WHERE letter_id = {} )", letter);
}

std::string SenderKnownOf(const char* sender)
{
    return fmt::format("EXISTS( SELECT 1 FROM contacts WHERE id = {} )", sender);
}

// Index order equals each list's order: sending date with the undated last
// (ascending), receiving date with the undated first, receivers of letters
// that have a search row; the letter id breaks ties. The class ends each, so
// a filtered list skips the letters outside it without reading their rows.
std::vector<std::pair<std::string, std::string>> IndexSql()
{
    return {
        {"letters_sort_keys_sending_idx",
         "CREATE INDEX letters_sort_keys_sending_idx ON letters_sort_keys( folder_id, sending_date IS NULL,"
         " sending_date, letter_id, unread, attached )"},
        {"letters_sort_keys_receiving_idx",
         "CREATE INDEX letters_sort_keys_receiving_idx ON letters_sort_keys( folder_id, receiving_date, letter_id,"
         " unread, attached )"},
        {"letters_sort_keys_receivers_idx",
         "CREATE INDEX letters_sort_keys_receivers_idx ON letters_sort_keys( folder_id, in_search, receivers,"
         " letter_id, unread, attached )"},
        // The letters of a filter's class (unread, with attachments): a
        // folder with few of them lists them from here and sorts them,
        // instead of walking the order's index past all the others.
        {"letters_sort_keys_class_idx",
         "CREATE INDEX letters_sort_keys_class_idx ON letters_sort_keys( folder_id, unread, attached ) WHERE unread = 1"
         " OR attached = 1"},
        // Each order's unread letters alone: a list of unread letters walks
        // them without passing the read ones, wherever they lie.
        {"letters_sort_keys_unread_date_idx",
         "CREATE INDEX letters_sort_keys_unread_date_idx ON letters( folder_id, creation_date, id ) WHERE type = 1"
         " OR type = 6"},
        {"letters_sort_keys_unread_reg_idx",
         "CREATE INDEX letters_sort_keys_unread_reg_idx ON letters( folder_id, LENGTH( reg_number ), reg_number, id"
         " ) WHERE type = 1 OR type = 6"},
        {"letters_sort_keys_unread_subject_idx",
         "CREATE INDEX letters_sort_keys_unread_subject_idx ON letters( folder_id, subject, id ) WHERE type = 1 OR"
         " type = 6"},
        {"letters_sort_keys_unread_sender_idx",
         "CREATE INDEX letters_sort_keys_unread_sender_idx ON letters( folder_id, sender_id, id ) WHERE type = 1 OR"
         " type = 6"},
        {"letters_sort_keys_unread_sending_idx",
         "CREATE INDEX letters_sort_keys_unread_sending_idx ON letters_sort_keys( folder_id, sending_date IS NULL,"
         " sending_date, letter_id, attached ) WHERE unread = 1"},
        {"letters_sort_keys_unread_receiving_idx",
         "CREATE INDEX letters_sort_keys_unread_receiving_idx ON letters_sort_keys( folder_id, receiving_date,"
         " letter_id, attached ) WHERE unread = 1"},
        {"letters_sort_keys_unread_receivers_idx",
         "CREATE INDEX letters_sort_keys_unread_receivers_idx ON letters_sort_keys( folder_id, in_search, receivers,"
         " letter_id, attached ) WHERE unread = 1"},
        // Letters whose sender is not among the contacts (left by a writer
        // without foreign keys): few or none, looked at when a contact comes.
        {"letters_sort_keys_unknown_sender_idx",
         "CREATE INDEX letters_sort_keys_unknown_sender_idx ON letters_sort_keys( sender_id ) WHERE sender_known = 0"},
    };
}

// The row of letter `row` (NEW of a letters trigger). A row left under its
// id goes first through a delete, so the counts see it leave.
std::string InsertKeysOf(const char* row)
{
    const std::string letter = fmt::format("{}.id", row);
    const std::string sender = fmt::format("{}.sender_id", row);
    return fmt::format(
        "DELETE FROM letters_sort_keys WHERE letter_id = {0}; "
        "INSERT INTO letters_sort_keys( letter_id, folder_id, sending_date, receiving_date, in_search,"
        " receivers, unread, attached, sender_id, sender_known ) VALUES( {0}, {1}.folder_id, {2}, {3},"
        " EXISTS( SELECT 1 FROM {4} WHERE id = {0} ), ( SELECT {5} FROM {4} WHERE id = {0} ), {6}, {7}, {8}, {9} );",
        letter, row, DateOf(1, letter.c_str()), DateOf(2, letter.c_str()), kSearchContent, kReceiversColumn,
        UnreadOf(row), AttachedOf(letter.c_str()), sender, SenderKnownOf(sender.c_str()));
}

// Sets whether `letter` has attachments again, when it changed.
std::string RefreshAttached(const char* letter)
{
    const std::string attached = AttachedOf(letter);
    return fmt::format("UPDATE letters_sort_keys SET attached = {0} WHERE letter_id = {1} AND attached IS NOT {0};",
                       attached, letter);
}

// The counts row of a class.
std::string CountsKey(const char* row)
{
    return fmt::format("{0}.folder_id, {0}.unread, {0}.attached, {0}.sender_known", row);
}

std::string CountIn(const char* row)
{
    return fmt::format("INSERT INTO {0}( folder_id, unread, attached, sender_known, n ) VALUES( {1}, 1 )"
                       " ON CONFLICT( folder_id, unread, attached, sender_known ) DO UPDATE SET n = n + 1;",
                       kCountsTable, CountsKey(row));
}

std::string CountOut(const char* row)
{
    return fmt::format("UPDATE {0} SET n = n - 1 WHERE ( folder_id, unread, attached, sender_known ) = ( {1} );",
                       kCountsTable, CountsKey(row));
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
        trigger("letters_sort_keys_letter_insert", "AFTER INSERT ON letters", InsertKeysOf("NEW")),
        trigger("letters_sort_keys_letter_update",
                "AFTER UPDATE OF id, folder_id ON letters WHEN OLD.id IS NOT NEW.id OR OLD.folder_id IS NOT"
                " NEW.folder_id",
                "DELETE FROM letters_sort_keys WHERE letter_id = OLD.id; " + InsertKeysOf("NEW")),
        // A saved letter sets its type again and again: only a change of
        // class rewrites the row.
        trigger("letters_sort_keys_letter_class", "AFTER UPDATE OF type, sender_id ON letters",
                fmt::format("UPDATE letters_sort_keys SET unread = {0}, sender_id = NEW.sender_id, sender_known = {1}"
                            " WHERE letter_id = NEW.id AND ( unread IS NOT {0} OR sender_id IS NOT NEW.sender_id OR"
                            " sender_known IS NOT {1} );",
                            UnreadOf("NEW"), SenderKnownOf("NEW.sender_id"))),
        trigger("letters_sort_keys_attachment_insert", "AFTER INSERT ON attachments WHEN NEW.letter_id IS NOT NULL",
                "UPDATE letters_sort_keys SET attached = 1 WHERE letter_id = NEW.letter_id AND attached IS NOT 1;"),
        trigger("letters_sort_keys_attachment_update",
                "AFTER UPDATE OF letter_id ON attachments WHEN OLD.letter_id IS NOT NEW.letter_id",
                RefreshAttached("OLD.letter_id") + " " + RefreshAttached("NEW.letter_id")),
        trigger("letters_sort_keys_attachment_delete", "AFTER DELETE ON attachments WHEN OLD.letter_id IS NOT NULL",
                RefreshAttached("OLD.letter_id")),
        // A contact added under the id of letters' unknown sender. Foreign
        // keys keep a contact with letters from being deleted or renumbered.
        // The sender is read from the keys: a trigger off `letters` that
        // names it would stop another tool from rebuilding that table.
        trigger("letters_sort_keys_contact_insert", "AFTER INSERT ON contacts",
                "UPDATE letters_sort_keys SET sender_known = 1 WHERE sender_known = 0 AND sender_id = NEW.id;"),
        trigger("letters_sort_keys_count_insert", "AFTER INSERT ON letters_sort_keys", CountIn("NEW")),
        trigger("letters_sort_keys_count_update",
                "AFTER UPDATE OF folder_id, unread, attached, sender_known ON letters_sort_keys WHEN"
                " OLD.folder_id IS NOT NEW.folder_id OR OLD.unread IS NOT NEW.unread OR OLD.attached IS NOT"
                " NEW.attached OR OLD.sender_known IS NOT NEW.sender_known",
                CountOut("OLD") + " " + CountIn("NEW")),
        trigger("letters_sort_keys_count_delete", "AFTER DELETE ON letters_sort_keys", CountOut("OLD")),
        trigger("letters_sort_keys_log_insert", "AFTER INSERT ON letters_sort_keys", LogChange("NEW")),
        trigger("letters_sort_keys_log_update",
                "AFTER UPDATE OF folder_id, unread, attached, sender_id, sender_known ON letters_sort_keys WHEN " +
                    ClassChanged(),
                LogChange("NEW")),
        trigger("letters_sort_keys_log_delete", "AFTER DELETE ON letters_sort_keys", LogChange("OLD")),
        trigger("letters_sort_keys_log_trim", fmt::format("AFTER INSERT ON {}", kLogTable),
                fmt::format("DELETE FROM {} WHERE seq <= NEW.seq - {};", kLogTable, kLogRows)),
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
        "INSERT INTO letters_sort_keys( letter_id, folder_id, sending_date, receiving_date, in_search, receivers,"
        " unread, attached, sender_id, sender_known ) SELECT letters.id, letters.folder_id, {0}, {1},"
        " s.id IS NOT NULL, s.{3}, {4}, {5}, letters.sender_id, {6} FROM letters LEFT JOIN {2} AS s"
        " ON s.id = letters.id;",
        DateOf(1, "letters.id"), DateOf(2, "letters.id"), kSearchContent, kReceiversColumn, UnreadOf("letters"),
        AttachedOf("letters.id"), SenderKnownOf("letters.sender_id"));
}

std::string FillCountsSql()
{
    return fmt::format("INSERT INTO {0}( folder_id, unread, attached, sender_known, n )"
                       " SELECT folder_id, unread, attached, sender_known, COUNT(*) FROM letters_sort_keys"
                       " GROUP BY folder_id, unread, attached, sender_known;",
                       kCountsTable);
}

// Every object of the family by name, with its text.
std::map<std::string, std::string> Expected()
{
    std::map<std::string, std::string> objects;
    objects.emplace(kTable, TableSql());
    objects.emplace(kCountsTable, CountsTableSql());
    objects.emplace(kLogTable, LogTableSql());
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

const char* UnreadIndex(uint32_t orderBy)
{
    // The list's order values: creation date, sending date, receiving date,
    // registration number, subject, sender, receiver.
    switch (orderBy) {
        case 0: return "letters_sort_keys_unread_date_idx";
        case 1: return "letters_sort_keys_unread_sending_idx";
        case 2: return "letters_sort_keys_unread_receiving_idx";
        case 4: return "letters_sort_keys_unread_reg_idx";
        case 8: return "letters_sort_keys_unread_subject_idx";
        case 16: return "letters_sort_keys_unread_sender_idx";
        case 32: return "letters_sort_keys_unread_receivers_idx";
        default: return nullptr;
    }
}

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
                database.exec(CountsTableSql() + ";");
                database.exec(FillCountsSql());
                database.exec(LogTableSql() + ";");
                database.exec(SeedLogSql());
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

bool Db::ContactNamesUnique()
{
    if (!database_) {
        return false;
    }
    std::lock_guard<std::mutex> guard(sortKeys_.lock);
    try {
        // Another connection's commit changes the data version, this one's
        // own writes the count of changed rows.
        SQLite::Statement version(*database_, "PRAGMA data_version;");
        const int64_t dataVersion = version.executeStep() ? version.getColumn(0).getInt64() : -1;
        const int64_t changes = sqlite3_total_changes64(database_->getHandle());
        if (dataVersion != sortKeys_.namesDataVersion || changes != sortKeys_.namesChanges || dataVersion == -1) {
            SQLite::Statement stmt(*database_,
                                   "SELECT EXISTS( SELECT 1 FROM contacts GROUP BY name HAVING COUNT(*) > 1 );");
            const bool unique = stmt.executeStep() && stmt.getColumn(0).getInt() == 0;
            // Inside a transaction the answer may be rolled back without
            // either number changing: it is not kept.
            if (sqlite3_get_autocommit(database_->getHandle()) == 0) {
                sortKeys_.namesDataVersion = -1;
                return unique;
            }
            sortKeys_.namesUnique = unique;
            sortKeys_.namesDataVersion = dataVersion;
            sortKeys_.namesChanges = changes;
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to check the contact names: {} (sql: {})", e.what(), e.getErrorStr());
        sortKeys_.namesDataVersion = -1;
        sortKeys_.namesUnique = false;
    }
    return sortKeys_.namesUnique;
}

} // namespace cv::db
