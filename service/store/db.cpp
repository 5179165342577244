/*
 * Reads and writes letters, folders, attachments, envelopes, contacts and parameters in one SQLite
 * file, and keeps a full-text search row beside a letter at the rowid equal to its id. Open has to
 * succeed first; it upgrades the schema step by step, then sets up indexes and the log. Writes
 * pass through Exec, which forgets the cached search filter before running, while reads step a
 * prepared statement and copy its rows into plain structs. Statements are lent from a
 * per-connection cache and return through their deleter. New search rows go to a list of ids when
 * postponed, else to a temporary table when deferred, else straight into the index. DbSavepoint
 * groups several writes and undoes them unless Commit succeeds.
 */
#include "store/db.h"

#include <SQLiteCpp/Column.h>
#include <sqlite3.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "core/letters_filter.h"
#include "store/db_search.h"
#include "store/db_sort_keys.h"
#include "core/logger.h"

namespace cv::db {

namespace {

// Two connections to one file (the service's and the migration's) wait for
// each other this long instead of failing at once.
constexpr int kBusyTimeoutMs = 5000;

// Prepared statements kept per connection; the texts are fixed, so this is never reached
// unless a varying text is prepared through the cache by mistake.
constexpr size_t kMaxCachedStmts = 256;

// Statements of varying text kept per connection: the pages a few views ask again.
constexpr size_t kMaxRecentStmts = 16;

// The schema steps create parentless folders of types 0 to 4. GetUserFoldersCount and Clear
// therefore treat a folder as the user's when its type is 5 or more or when it has a parent,
// whatever its type.
constexpr int kUserDefinedFolder = 5;

// Inserts one row per stored letter at rowid = letter id. A row already sitting at such a rowid
// makes the insert fail, so the index must be empty before this runs. SQLite reads the
// double-quoted blank as a string, since no column has that name.
constexpr const char* kFillLetterSearch =
    "INSERT INTO letters_search  ( rowid, reg_number, subject, message, sender, receivers, attachments )"
    "  SELECT    id,    reg_number,    subject,    message,"
    "    ( SELECT name FROM contacts WHERE id = letters.sender_id ),"
    "    ( SELECT group_concat( name, \" \" ) FROM contacts"
    "        WHERE id in ( SELECT receiver_id from envelopes WHERE type = 1 AND letter_id = letters.id )    ),"
    "    ( SELECT group_concat( name, \" \" ) FROM attachments WHERE letter_id = letters.id )"
    "  FROM letters;";

// The search rows kept aside while the search is deferred: the values each row would hold
// in the index by now.
constexpr const char* kCreateKeptSearch =
    "CREATE TEMP TABLE IF NOT EXISTS letters_search_kept  ( id INTEGER PRIMARY KEY, reg_number, subject, message,"
    " sender, receivers, attachments );";
// The temp. prefix keeps the statement to this connection's temporary schema.
constexpr const char* kDropKeptSearch = "DROP TABLE IF EXISTS temp.letters_search_kept;";
// Empties the table but leaves it in place, so deferring can go on after a flush.
constexpr const char* kForgetKeptSearch = "DELETE FROM temp.letters_search_kept;";
// A kept row starts from the letter's row in the index when a change updates a row that
// is not kept yet.
constexpr const char* kKeepIndexedSearch =
    "INSERT OR IGNORE INTO temp.letters_search_kept  ( id, reg_number, subject, message, sender, receivers, attachments )"
    "  SELECT rowid, reg_number, subject, message, sender, receivers, attachments FROM letters_search WHERE rowid = ?;";
// Starts the kept row of a new letter, replacing a kept row that an earlier letter with the same
// id may have left. Receivers and attachments begin as NULL and are filled by their own updates.
constexpr const char* kAddKeptSearch =
    "INSERT OR REPLACE INTO temp.letters_search_kept  ( id, reg_number, subject, message, sender, receivers, attachments )"
    "  SELECT id, reg_number, subject, message,    ( SELECT name FROM contacts WHERE id = letters.sender_id ), NULL, NULL"
    "    FROM letters WHERE id = ?;";
// Takes the letter id twice, once for the subquery and once for the row; ChangeKeptSearchRow binds
// it for both.
constexpr const char* kKeptSearchText =
    "UPDATE temp.letters_search_kept  SET ( reg_number, subject, message ) =    ( SELECT reg_number, subject, message FROM "
    "letters WHERE id = ? )  WHERE id = ?;";
// Envelopes of types other than 0 and 1 add no name here. A contact reached through several
// envelopes is named once, because the ids are tested with IN; with no match group_concat gives
// NULL and the column is cleared.
constexpr const char* kKeptSearchReceivers =
    "UPDATE temp.letters_search_kept  SET ( receivers ) =    ( SELECT group_concat( name, \" \" ) FROM contacts WHERE id in "
    "     ( SELECT receiver_id FROM envelopes WHERE type IN ( 0, 1 ) AND letter_id = ? )    )  WHERE id = ?;";
constexpr const char* kKeptSearchAttachments =
    "UPDATE temp.letters_search_kept  SET ( attachments ) =    ( SELECT group_concat( name, \" \" ) FROM attachments WHERE "
    "letter_id = ? )  WHERE id = ?;";
// The flush: the kept rows replace the index's rows of their letters.
constexpr const char* kDropReplacedSearch =
    "DELETE FROM letters_search WHERE rowid IN ( SELECT id FROM temp.letters_search_kept );";
// Has to run after kDropReplacedSearch, since an insert at a rowid that the index still holds
// fails.
constexpr const char* kIndexKeptSearch =
    "INSERT INTO letters_search  ( rowid, reg_number, subject, message, sender, receivers, attachments )"
    "  SELECT id, reg_number, subject, message, sender, receivers, attachments FROM temp.letters_search_kept ORDER BY id;";

// A letter's whole search row, or the refresh of its text, in one write; ?2 and ?3 say whether
// the receivers and the attachment names are set as well (the same values as the per-column
// updates give).
#define CV_SEARCH_RECEIVERS                                                                                            \
    "( SELECT group_concat( name, \" \" ) FROM contacts WHERE id in      ( SELECT receiver_id FROM envelopes WHERE "   \
    "type IN ( 0, 1 ) AND letter_id = ?1 )    )"
// The numbered parameter ?1 may occur many times in a statement and is still bound once, so these
// fragments can be joined freely as long as ?1 stays the letter id.
#define CV_SEARCH_ATTACHMENTS "( SELECT group_concat( name, \" \" ) FROM attachments WHERE letter_id = ?1 )"
// A CASE without ELSE yields NULL, so a new row has empty receivers or attachments when ?2 or ?3
// is 0.
#define CV_SEARCH_ROW_VALUES                                                                                           \
    "SELECT id, reg_number, subject, message,    ( SELECT name FROM contacts WHERE id = letters.sender_id ),"          \
    "    CASE WHEN ?2 THEN " CV_SEARCH_RECEIVERS " END,    CASE WHEN ?3 THEN " CV_SEARCH_ATTACHMENTS " END"            \
    "    FROM letters WHERE id = ?1;"
// Here the ELSE branch puts the column's present value back, so a refresh with ?2 or ?3 at 0
// leaves that column as it was.
#define CV_SEARCH_ROW_REFRESH                                                                                          \
    " SET ( reg_number, subject, message ) =    ( SELECT reg_number, subject, message FROM letters WHERE id = ?1 ),"   \
    "    receivers = CASE WHEN ?2 THEN " CV_SEARCH_RECEIVERS " ELSE receivers END,"                                    \
    "    attachments = CASE WHEN ?3 THEN " CV_SEARCH_ATTACHMENTS " ELSE attachments END"
// A plain INSERT, which fails if a row of a deleted letter still occupies this id;
// DropLeftSearchRow goes first.
constexpr const char* kInsertSearchRow =
    "INSERT INTO letters_search  ( rowid, reg_number, subject, message, sender, receivers, attachments )  " CV_SEARCH_ROW_VALUES;
// The whole rows of a list of letters, with the values of kInsertSearchRow.
constexpr const char* kInsertSearchRows =
    "INSERT INTO letters_search  ( rowid, reg_number, subject, message, sender, receivers, attachments )  "
    "SELECT id, reg_number, subject, message,    ( SELECT name FROM contacts WHERE id = letters.sender_id ),"
    "    ( SELECT group_concat( name, \" \" ) FROM contacts WHERE id in      ( SELECT receiver_id FROM envelopes "
    "WHERE type IN ( 0, 1 ) AND letter_id = letters.id )    ),"
    "    ( SELECT group_concat( name, \" \" ) FROM attachments WHERE letter_id = letters.id )"
    "    FROM letters WHERE id IN ( {} ) ORDER BY id;";
// Changes no row when the letter is not in the index, which ExecSingleStmt then reports as a
// failure.
constexpr const char* kRefreshSearchRow = "UPDATE letters_search" CV_SEARCH_ROW_REFRESH "  WHERE ROWID = ?1;";
// The replacing counterpart of kInsertSearchRow: a kept row at the same id gives way, so no delete
// is needed before it.
constexpr const char* kKeepSearchRow =
    "INSERT OR REPLACE INTO temp.letters_search_kept  ( id, reg_number, subject, message, sender, receivers, "
    "attachments )  " CV_SEARCH_ROW_VALUES;
// Works on a row that is already kept; KeepIndexedSearchRow has to bring it over from the index
// first.
constexpr const char* kRefreshKeptSearchRow =
    "UPDATE temp.letters_search_kept" CV_SEARCH_ROW_REFRESH "  WHERE id = ?1;";
#undef CV_SEARCH_ROW_REFRESH
#undef CV_SEARCH_ROW_VALUES
#undef CV_SEARCH_ATTACHMENTS
#undef CV_SEARCH_RECEIVERS

// For a root folder the third parameter is left unbound, which SQLite stores as NULL.
constexpr const char* kInsertFolder = "INSERT INTO folders  ( name, type, parent_id )  VALUES  ( ?, ?, ? );";
// The key is the table's primary key, so inserting an existing key fails instead of changing its
// value.
constexpr const char* kInsertParam = "INSERT INTO params  ( key, value )  VALUES  ( ?, ? );";

// SQLite reads NULL as 0, so an attachment without a letter comes out with letter id 0. A value
// beyond 32 bits keeps its low 32 bits: 4294967297 would become 1.
uint32_t ToU32(const SQLite::Column& column)
{
    return static_cast<uint32_t>(column.getInt64());
}

// Copies the bytes out, because the pointer SQLite hands over is good only until the statement
// steps on or is reset. NULL and a zero-length value both give an empty vector.
Bytes ToBytes(const SQLite::Column& column)
{
    const int size = column.getBytes();
    const auto* data = static_cast<const uint8_t*>(column.getBlob());
    if (size <= 0 || data == nullptr) {
        return {};
    }
    return Bytes(data, data + size);
}

// Used for log messages about a statement that has failed. Expanding the bound values can fail as
// well; the text with its question marks is used then, so that logging does not replace the first
// error with another.
std::string ExpandedSql(const SQLite::Statement& stmt)
{
    try {
        return stmt.getExpandedSQL();
    } catch (const std::exception&) {
        return stmt.getQuery();
    }
}

// Columns are looked up by name, so their order in the SELECT does not matter, but a missing name
// throws SQLite::Exception, which the reading methods catch.
DbLetterRow ReadLetterRow(const SQLite::Statement& stmt, bool withMessage)
{
    DbLetterRow row;
    row.id = ToU32(stmt.getColumn("id"));
    row.reg_number = stmt.getColumn("reg_number").getString();
    row.creation_date = stmt.getColumn("creation_date").getInt64();
    row.folder_id = ToU32(stmt.getColumn("folder_id"));
    row.sender_id = ToU32(stmt.getColumn("sender_id"));
    row.type = stmt.getColumn("type").getInt();
    row.subject = stmt.getColumn("subject").getString();
    // A query made for lists may leave the message column out; it is asked for only when the
    // caller says that it was selected.
    if (withMessage) {
        row.message = ToBytes(stmt.getColumn("message"));
    }
    row.flags = ToU32(stmt.getColumn("flags"));
    row.crypt_data = ToBytes(stmt.getColumn("crypt_data"));
    return row;
}

// A root folder has NULL as its parent and is read back with parent_id 0, the same 0 that
// CreateFolder and UpdateFolderParent take for a root.
DbFolderRow ReadFolderRow(const SQLite::Statement& stmt)
{
    DbFolderRow row;
    row.id = stmt.getColumn("id").getInt();
    row.name = stmt.getColumn("name").getString();
    row.type = stmt.getColumn("type").getInt();
    row.parent_id = stmt.getColumn("parent_id").getInt();
    return row;
}

// Undoes the mapping of CreateAttachment: a NULL letter_id becomes 0 and a NULL external_path an
// empty string. NULL flags, as in rows stored before the column was added, read as 0.
DbAttachmentRow ReadAttachmentRow(const SQLite::Statement& stmt)
{
    DbAttachmentRow row;
    row.id = ToU32(stmt.getColumn("id"));
    row.name = stmt.getColumn("name").getString();
    row.date = stmt.getColumn("date").getInt64();
    row.size = static_cast<uint64_t>(stmt.getColumn("size").getInt64());
    row.letter_id = ToU32(stmt.getColumn("letter_id"));
    row.external_path = stmt.getColumn("external_path").getString();
    row.flags = ToU32(stmt.getColumn("flags"));
    row.crypt_data = ToBytes(stmt.getColumn("crypt_data"));
    return row;
}

DbEnvelopeRow ReadEnvelopeRow(const SQLite::Statement& stmt)
{
    DbEnvelopeRow row;
    row.id = ToU32(stmt.getColumn("id"));
    row.name = stmt.getColumn("name").getString();
    row.type = stmt.getColumn("type").getInt();
    row.receiver_type = stmt.getColumn("receiver_type").getInt();
    row.date = stmt.getColumn("date").getInt64();
    row.sender_id = ToU32(stmt.getColumn("sender_id"));
    row.receiver_id = ToU32(stmt.getColumn("receiver_id"));
    row.letter_id = ToU32(stmt.getColumn("letter_id"));
    return row;
}

DbContactRow ReadContactRow(const SQLite::Statement& stmt)
{
    DbContactRow row;
    row.id = ToU32(stmt.getColumn("id"));
    row.name = stmt.getColumn("name").getString();
    row.removed = stmt.getColumn("removed").getInt64() != 0;
    return row;
}

// Prepared inserts for all rows, `head` followed by one `values` group per row: many rows a
// statement, since each statement on a table with triggers keeps and releases a journal of
// its own; the rest one a statement (both texts fixed, so both are cached). Each row's values
// (a tuple of references, in column order) are bound in turn. False at the first statement
// that does not insert all its rows; throws when a statement cannot be prepared.
template <typename Row, typename RowValues>
bool InsertEachRow(Db& db, const std::string& head, const std::string& values, const std::vector<Row>& rows,
                   RowValues rowValues)
{
    // With the seven columns of an envelope a full statement holds 700 parameters, and with the
    // five of an attachment 500. Both stay below 999, the default limit of older SQLite builds;
    // more columns or rows have to be checked against it.
    constexpr size_t kRowsPerStatement = 100;
    const auto insert = [&](SQLite::Statement& stmt, size_t first, size_t count) {
        // The statement is run repeatedly, and one that has finished cannot run again before a
        // reset. The old bindings may stay, as each parameter is bound anew below.
        stmt.reset();
        int index = 1;
        for (size_t i = first; i < first + count; ++i) {
            // The comma fold runs from left to right, so values are bound in the tuple's order.
            // The index carries on from row to row: with seven columns the second row begins at
            // parameter 8.
            std::apply([&stmt, &index](const auto&... value) { (internal::BindArg(stmt, index++, value), ...); },
                       rowValues(rows[i]));
        }
        // A failed run gives -1, which differs from any count here, so errors and short inserts
        // are caught by one comparison.
        return db.Exec(stmt) == static_cast<int>(count);
    };
    size_t done = 0;
    // Smaller batches skip building the long text. For 250 rows the long statement runs twice, for
    // rows 0 to 99 and 100 to 199, and the single-row statement then inserts the last 50.
    if (rows.size() >= kRowsPerStatement) {
        std::string sql = head;
        for (size_t i = 0; i < kRowsPerStatement; ++i) {
            sql += (i == 0 ? "" : ", ") + values;
        }
        // The statement goes back to the cache when this block ends. Its text depends on the head
        // and the value group alone, not on the number of rows, so the next large batch finds it
        // there.
        auto prepared = db.Prepare(sql + ";");
        for (; done + kRowsPerStatement <= rows.size(); done += kRowsPerStatement) {
            if (!insert(*prepared, done, kRowsPerStatement)) {
                return false;
            }
        }
    }
    if (done < rows.size()) {
        auto prepared = db.Prepare(head + values + ";");
        for (; done < rows.size(); ++done) {
            if (!insert(*prepared, done, 1)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

Db::Db() = default;

Db::~Db()
{
    CloseDatabase();
}

void Db::CloseDatabase()
{
    // ReturnStmt takes the same lock, so a statement cannot slip back into the cache between its
    // emptying and the end of the connection.
    std::lock_guard<std::mutex> guard(stmtLock_);
    // Statements go before their connection: it does not close while they exist.
    stmts_.clear();
    recentStmts_.clear();
    database_.reset();
    // Its search function went with the connection.
    searchCache_.hits.reset();
}

// ---------------------------------------------------------------------------
// Opening and upgrades

bool Db::Open(const std::string& path, bool readOnly)
{
    // Opening twice is refused instead of replacing the connection, which cached statements may
    // still refer to.
    if (database_) {
        LOG_ERROR("Database is already open");
        return false;
    }
    try {
        // FULLMUTEX puts the connection in SQLite's serialized mode, where its own calls may come
        // from several threads. The file is created if missing, except when opened read-only.
        const int flags =
            (readOnly ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) | SQLite::OPEN_FULLMUTEX;
        // If the constructor throws, database_ stays empty, so the object still counts as closed
        // and Open can be tried again.
        database_ = std::make_unique<SQLite::Database>(path, flags, kBusyTimeoutMs);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to open database: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    // A read-only connection cannot upgrade the schema, build indexes or switch the journal mode,
    // so none of the steps below applies to it.
    if (readOnly) {
        return true;
    }
    // SQLite leaves foreign keys off for a new connection unless built otherwise. The cascades
    // from folders to letters and from letters to attachments and envelopes rest on this setting,
    // and it has no effect inside a transaction, so it is made before any begins.
    Exec("PRAGMA foreign_keys=ON;");
    // Temporary tables (the search cache) and large sorts go to temporary
    // files behind the page cache: kept in memory, a cached list of a big
    // folder would hold hundreds of megabytes for the connection's lifetime.
    Exec("PRAGMA temp_store=1");
    const int version = GetIntPragma("user_version");
    // True for the current version and for later ones. Indexes and sort keys are brought up for
    // the current version alone; a later schema gets nothing but the log mode.
    if (version > kSchemaVersion - 1) {
        // A newer schema is used as it is.
        if (version == kSchemaVersion) {
            CreateLookupIndexes();
            sort_keys::Ensure(*database_);
        }
        UseWriteAheadLog();
        return true;
    }
    // Steps that did commit stay in the file, so a later Open resumes at the version reached. The
    // connection is closed to leave the object ready for that.
    if (!Update(version, kSchemaVersion)) {
        LOG_ERROR("Failed to update database: {} -> {}", version, kSchemaVersion);
        CloseDatabase();
        return false;
    }
    // Comes after the steps, because the indexes need the letters and attachments tables to exist.
    CreateLookupIndexes();
    sort_keys::Ensure(*database_);
    UseWriteAheadLog();
    return true;
}

void Db::UseWriteAheadLog()
{
    // Set only on a file that opened well: a refused file stays as it was. Write-ahead log: a
    // commit appends to one file instead of creating, syncing and deleting a rollback journal,
    // and the other connection's readers do not wait for a writer. synchronous=FULL syncs the
    // log at every commit: what the service acknowledges after a commit survives a power loss
    // too (the store's bulk mode relaxes this for the migration, which runs again when cut short).
    ExecRaw("PRAGMA journal_mode=WAL;");
    ExecRaw("PRAGMA synchronous=FULL;");
}

void Db::CreateLookupIndexes()
{
    // Not part of the versioned schema: a store without them works the same,
    // only slower. They keep an attachment lookup (and the cascade of a letter
    // deletion) from scanning every attachment, and let a folder's first page
    // in date, registration number, subject and sender order come straight
    // from an index instead of sorting the whole folder.
    // Each order's index ends in the id and the type: the list's ties go by
    // id, and the unread filter is read from the index, so a filtered list
    // skips the letters outside it without reading their rows. Earlier
    // builds made them without these columns.
    static const char* const kIndexes[] = {
        "CREATE INDEX IF NOT EXISTS attachments_letter_idx ON attachments( letter_id );",
        "DROP INDEX IF EXISTS letters_folder_date_idx;",
        "DROP INDEX IF EXISTS letters_folder_subject_idx;",
        "DROP INDEX IF EXISTS letters_folder_reg_idx;",
        "DROP INDEX IF EXISTS letters_folder_sender_idx;",
        "CREATE INDEX IF NOT EXISTS letters_folder_date_type_idx ON letters( folder_id, creation_date, id, type );",
        "CREATE INDEX IF NOT EXISTS letters_folder_subject_type_idx ON letters( folder_id, subject, id, type );",
        "CREATE INDEX IF NOT EXISTS letters_folder_reg_type_idx ON letters( folder_id, LENGTH( reg_number ),"
        " reg_number, id, type );",
        "CREATE INDEX IF NOT EXISTS letters_folder_sender_type_idx ON letters( folder_id, sender_id, id, type );",
        // A folder's unread letters without reading the others: the unread filter of a
        // phrase search with many hits.
        "CREATE INDEX IF NOT EXISTS letters_folder_type_idx ON letters( folder_id, type );",
    };
    // A statement that fails is logged by ExecRaw and the loop goes on, since these indexes affect
    // speed and not results.
    for (const char* sql : kIndexes) {
        ExecRaw(sql);
    }
}

// Does one step per call and then calls itself for the next, each step in a transaction of its
// own. Going from 2 to 5 commits 3, 4 and 5 in turn; if the step from 3 fails, the file stays a
// complete version 3.
bool Db::Update(int from, int to)
{
    if (from >= to) {
        return true;
    }
    if (!database_) {
        LOG_ERROR("Database is not opened");
        return false;
    }
    // The steps run through the SQLite::Database object directly and so bypass Exec, which would
    // otherwise forget the cached filter.
    ResetSearchCache();
    SQLite::Database& database = *database_;
    try {
        database.exec("BEGIN TRANSACTION");
        // The casts make one comparison refuse negative versions as well: -1 turns into
        // 4294967295, far above the last step.
        if (static_cast<unsigned>(from) > static_cast<unsigned>(kSchemaVersion - 1)) {
            LOG_ERROR("Unknown database version: {}", from);
            database.exec("ROLLBACK TRANSACTION");
            return false;
        }
        RunUpgradeStep(from);
        // Written inside the step's transaction: a crash mid-upgrade leaves the
        // old version together with the old schema.
        database.exec(fmt::format("PRAGMA user_version = {};", from + 1));
        database.exec("COMMIT TRANSACTION");
    } catch (const SQLite::Exception& e) {
        try {
            // Some errors, such as a full disk, make SQLite roll back by itself. Autocommit is on
            // again in that case, and a ROLLBACK would only raise a new error, so it is sent just
            // while a transaction is open.
            if (sqlite3_get_autocommit(database.getHandle()) == 0) {
                database.exec("ROLLBACK TRANSACTION");
            }
        } catch (const SQLite::Exception&) {
        }
        LOG_ERROR("Database update {} -> {} failed: {} (sql: {})", from, to, e.what(), e.getErrorStr());
        return false;
    }
    return Update(from + 1, to);
}

// Case n turns version n into n + 1 and runs inside the transaction of Update. A store that has
// passed a step does not run it again, so a schema change belongs in a new case with a higher
// kSchemaVersion, not in an existing one.
void Db::RunUpgradeStep(int from)
{
    SQLite::Database& database = *database_;
    switch (from) {
        case 0:
            // The tables named in the foreign keys are created further down; SQLite does not look
            // for them until rows are changed. Deleting a folder takes its letters along, while a
            // contact that a letter names as sender cannot be deleted.
            database.exec(
                "CREATE TABLE letters(  id INTEGER PRIMARY KEY,  reg_number TEXT NOT NULL,  creation_date INTEGER NOT NULL,"
                "  folder_id INTEGER NOT NULL,  sender_id INTEGER NOT NULL,  type INTEGER,  subject TEXT,  message TEXT,"
                "  FOREIGN KEY( sender_id ) REFERENCES contacts( id ) ON DELETE RESTRICT ON UPDATE RESTRICT,"
                "  FOREIGN KEY( folder_id ) REFERENCES folders( id ) ON DELETE CASCADE ON UPDATE RESTRICT);");
            // letter_id may be NULL, so an attachment can be stored before its letter and tied to
            // it later by UpdateAttachmentLetterId.
            database.exec(
                "CREATE TABLE attachments(  id INTEGER PRIMARY KEY,  name TEXT NOT NULL,  date INTEGER NOT NULL,"
                "  size INTEGER NOT NULL,  letter_id INTEGER,"
                "  FOREIGN KEY( letter_id ) REFERENCES letters( id ) ON DELETE CASCADE ON UPDATE RESTRICT);");
            // Unlike an attachment, an envelope must belong to a letter from the start and goes
            // when the letter goes.
            database.exec(
                "CREATE TABLE envelopes(  id INTEGER PRIMARY KEY,  name TEXT,  type INTEGER NOT NULL,  receiver_type INTEGER,"
                "  date INTEGER,  sender_id INTEGER,  receiver_id INTEGER,  letter_id INTEGER NOT NULL,"
                "  FOREIGN KEY( sender_id ) REFERENCES contacts( id ) ON DELETE RESTRICT ON UPDATE RESTRICT,"
                "  FOREIGN KEY( receiver_id ) REFERENCES contacts( id ) ON DELETE RESTRICT ON UPDATE RESTRICT,"
                "  FOREIGN KEY( letter_id ) REFERENCES letters( id ) ON DELETE CASCADE ON UPDATE RESTRICT);");
            database.exec(
                "CREATE TABLE contacts(  id INTEGER PRIMARY KEY,  name TEXT NOT NULL,  removed BOOLEAN DEFAULT 0);");
            database.exec("CREATE TABLE folders(  id INTEGER PRIMARY KEY,  name TEXT NOT NULL,  type INTEGER NOT NULL,"
                          "  parent_id INTEGER,"
                          "  FOREIGN KEY( parent_id ) REFERENCES folders( id ) ON DELETE CASCADE ON UPDATE RESTRICT);");
            database.exec("CREATE INDEX letters_idx on letters( folder_id )");
            database.exec("CREATE INDEX envelopes_idx on envelopes( letter_id, type, sender_id )");
            // These inserts need the folders table from just above. Parent 0 is stored as NULL,
            // since a folder with id 0 would have to exist for the foreign key otherwise.
            CreateFolder(names::kInbox, 0, 0);
            CreateFolder(names::kOutbox, 1, 0);
            CreateFolder(names::kTrash, 2, 0);
            break;
        case 1:
            CreateFolder(names::kAudit, 3, 0);
            CreateFolder(names::kDrafts, 4, 0);
            break;
        case 2:
            database.exec("CREATE INDEX contacts_idx on contacts( name )");
            database.exec("CREATE INDEX letters_idx2 on letters( creation_date )");
            database.exec("CREATE INDEX envelopes_idx2 on envelopes( letter_id, type, date )");
            // A virtual table cannot carry a foreign key, so the cascade that deletes letters does
            // not reach these rows. Code that puts a letter at a used id has to clear the old row
            // itself, as DropLeftSearchRow does.
            database.exec(
                "CREATE VIRTUAL TABLE letters_search  USING FTS5( reg_number, subject, message, sender, receivers, "
                "attachments );");
            // Each letter's row sits at ROWID = the letter's id.
            database.exec(kFillLetterSearch);
            break;
        case 3:
            database.exec("ALTER TABLE letters  ADD COLUMN flags INTEGER;");
            // Letters stored before the column existed have no flags; NULL would
            // make every "flags & mask = value" comparison false.
            database.exec("UPDATE letters SET flags = 0 WHERE flags IS NULL;");
            // Rows stored earlier get NULL here, which ReadAttachmentRow gives back as an empty
            // path.
            database.exec("ALTER TABLE attachments  ADD COLUMN external_path TEXT;");
            database.exec("CREATE TABLE params(  key TEXT NOT NULL PRIMARY KEY,  value INTEGER NOT NULL);");
            CreateParameter("migration.state", 1);
            break;
        case 4:
            database.exec("ALTER TABLE letters  ADD COLUMN crypt_data BLOB;");
            // Earlier builds added the flags column without a value for the
            // letters already stored.
            database.exec("UPDATE letters SET flags = 0 WHERE flags IS NULL;");
            database.exec("ALTER TABLE attachments  ADD COLUMN flags INTEGER;");
            database.exec("ALTER TABLE attachments  ADD COLUMN crypt_data BLOB;");
            CreateParameter("migration.skipped", 0);
            CreateParameter("migration.stats.total_letters", 0);
            CreateParameter("migration.stats.drafts", 0);
            CreateParameter("migration.stats.encrypted_skipped", 0);
            CreateParameter("migration.stats.skipped_from_omitted_folders", 0);
            CreateParameter("encryption.mandatory_state", 0);
            CreateParameter("encryption.all_letters", 1);
            CreateParameter("encryption.stats.successfully_processed_letters", 0);
            // Stores filled by earlier builds may hold search rows whose ROWID is
            // not their letter's id; rebuild them so every row sits at its letter.
            database.exec("DELETE FROM letters_search");
            database.exec(kFillLetterSearch);
            break;
        default: break;
    }
}

int Db::GetIntPragma(const std::string& name)
{
    try {
        SQLite::Statement stmt(GetDatabase(), fmt::format("PRAGMA {};", name));
        if (!stmt.executeStep()) {
            return 0;
        }
        return stmt.getColumn(0).getInt();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to get int pragma: {} (sql: {})", e.what(), e.getErrorStr());
        return 0;
    }
}

// Goes through Exec, so the cached search filter is dropped too; a failure is logged and not
// reported to the caller.
void Db::SetPragma(const std::string& name, int value)
{
    Exec(fmt::format("PRAGMA {} = {};", name, value));
}

// ---------------------------------------------------------------------------
// Mechanism

SQLite::Database& Db::GetDatabase()
{
    // Throws instead of handing out a null reference. Methods that prepare inside a try block thus
    // treat a closed database like any other SQL error: logged, with an empty result or false.
    if (!database_) {
        throw SQLite::Exception("Database is not opened");
    }
    return *database_;
}

std::string Db::GetPath() const
{
    return database_ ? database_->getFilename() : std::string();
}

void Db::ResetSearchCache()
{
    // The lock is recursive because GetLetters and GetLettersCount hold it while FlushSearch runs,
    // and the Exec calls in there come back to this method on the same thread.
    std::lock_guard<std::recursive_mutex> guard(searchCache_.lock);
    // The cache's own creation runs statements on this thread while it holds
    // the lock; they must not forget the filter being built.
    if (searchCache_.building) {
        return;
    }
    searchCache_.filter.reset();
}

int Db::ExecRaw(const std::string& sql)
{
    try {
        return GetDatabase().exec(sql);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL '{}' exec failed: {} (sql: {})", sql, e.what(), e.getErrorStr());
        return -1;
    }
}

// Like ExecRaw, but the statement stays prepared between calls, which pays for texts that come
// again and again, such as those of savepoints. The text must not yield rows: exec on a prepared
// statement treats a returned row as an error.
int Db::ExecCachedRaw(const std::string& sql)
{
    try {
        auto stmt = Prepare(sql);
        return stmt->exec();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL '{}' exec failed: {} (sql: {})", sql, e.what(), e.getErrorStr());
        return -1;
    }
}

// Lends a statement out of the cache, or prepares a new one if none is free. The result belongs to
// the caller until its StmtPtr ends, and the deleter then brings it back. Throws when the database
// is closed or the text is not valid SQL.
StmtPtr Db::Prepare(const std::string& sql)
{
    {
        std::lock_guard<std::mutex> guard(stmtLock_);
        const auto it = stmts_.find(sql);
        if (it != stmts_.end() && it->second) {
            // Releasing leaves an empty slot under this text. If the same text is asked for again
            // meanwhile, the empty slot leads to a second statement, so two users do not step the
            // same one.
            return StmtPtr(it->second.release(), StmtReturn{this});
        }
    }
    return StmtPtr(new SQLite::Statement(GetDatabase(), sql), StmtReturn{this});
}

// The counterpart of Prepare for texts that vary, kept in a short list instead of the map so that
// they cannot fill it. A statement taken out leaves the list and comes back at its front.
StmtPtr Db::PrepareRecent(const std::string& sql)
{
    {
        std::lock_guard<std::mutex> guard(stmtLock_);
        for (auto it = recentStmts_.begin(); it != recentStmts_.end(); ++it) {
            // The list holds at most 16 entries, so comparing texts one after another is enough.
            if ((*it)->getQuery() == sql) {
                SQLite::Statement* stmt = it->release();
                recentStmts_.erase(it);
                return StmtPtr(stmt, StmtReturn{this, true});
            }
        }
    }
    return StmtPtr(new SQLite::Statement(GetDatabase(), sql), StmtReturn{this, true});
}

// Deleter of StmtPtr. Without an owner the statement is simply deleted; otherwise it goes back to
// the Db that lent it, which must therefore outlive the pointer.
void StmtReturn::operator()(SQLite::Statement* stmt) const noexcept
{
    if (owner == nullptr) {
        delete stmt;
        return;
    }
    owner->ReturnStmt(stmt, recent);
}

void Db::ReturnStmt(SQLite::Statement* stmt, bool recent) noexcept
{
    // Ownership is taken first, so on any path below that does not store the statement it is
    // deleted on leaving. The method is noexcept since it runs from a deleter, and for that reason
    // errors are caught and logged here.
    std::unique_ptr<SQLite::Statement> owned(stmt);
    // A statement left unfinished would keep its read of the file open, and a binding would
    // carry over into the next use (some statements leave parameters unbound for NULL).
    owned->tryReset();
    try {
        owned->clearBindings();
        std::lock_guard<std::mutex> guard(stmtLock_);
        // After a close the caches have been emptied and must stay empty, so the statement is
        // deleted instead of kept.
        if (!database_) {
            return;
        }
        // The statement used last goes to the front, so the one pushed out when a 17th arrives is
        // the one unused for longest.
        if (recent) {
            recentStmts_.push_front(std::move(owned));
            if (recentStmts_.size() > kMaxRecentStmts) {
                recentStmts_.pop_back();
            }
            return;
        }
        // Three cases: an unknown text gets a slot while there is room, an empty slot gets its
        // statement back, and a filled slot means that a twin was returned earlier, so this one is
        // deleted.
        const auto it = stmts_.find(owned->getQuery());
        if (it == stmts_.end()) {
            if (stmts_.size() < kMaxCachedStmts) {
                stmts_.emplace(owned->getQuery(), std::move(owned));
            }
        } else if (!it->second) {
            it->second = std::move(owned);
        }
    } catch (const std::exception& e) {
        LOG_ERROR("Failed to keep a prepared statement: {}", e.what());
    }
}

// The filter is dropped before the statement runs, because a change to the data may alter which
// letters match it. It is dropped even if the statement then fails, which costs no more than
// building it again.
int Db::Exec(const std::string& sql)
{
    ResetSearchCache();
    return ExecRaw(sql);
}

// The result is the number of rows changed, 0 included, and -1 on an error. The statement is not
// reset afterwards: a caller that runs it again resets it first, as InsertEachRow does, and
// otherwise ReturnStmt does so.
int Db::Exec(SQLite::Statement& stmt)
{
    ResetSearchCache();
    try {
        return stmt.exec();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL '{}' stmt exec failed: {} (sql: {})", ExpandedSql(stmt), e.what(), e.getErrorStr());
        return -1;
    }
}

// False stands both for the end of the rows and for a failed step, which is logged. Reading loops
// simply stop on either.
bool Db::ExecStep(SQLite::Statement& stmt)
{
    try {
        return stmt.executeStep();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL '{}' stmt step failed: {} (sql: {})", ExpandedSql(stmt), e.what(), e.getErrorStr());
        return false;
    }
}

// Runs the factory inside its own try block, so errors from preparing and binding are caught here
// for the callers. Success means exactly one changed row: updating an unknown id changes 0 and
// fails. Rows removed by a cascade are not counted, so deleting a folder with 40 letters still
// counts as 1.
bool Db::ExecSingleStmt(const StmtFactory& factory)
{
    StmtPtr stmt;
    try {
        stmt = factory();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    const int changed = Exec(*stmt);
    if (changed != 1) {
        LOG_ERROR("SQL '{}' single stmt failed (1 != {})", ExpandedSql(*stmt), changed);
        return false;
    }
    return true;
}

// Doubles the single quotes in place, as SQL literals need. In O'Neil the quote stands at 1, the
// second goes in at 2 and the search resumes at 3, past the pair, so the added quote is not
// doubled in turn.
void Db::EscapeSqlLiteral(std::string& text)
{
    std::string::size_type pos = text.find('\'');
    while (pos != std::string::npos) {
        text.insert(pos + 1, 1, '\'');
        pos = text.find('\'', pos + 2);
    }
}

// The callback sees the statement standing on a row and must copy what it needs, since the next
// step makes the column data invalid.
template <typename Fn>
void Db::ForEachRow(SQLite::Statement& stmt, Fn&& onRow)
{
    while (ExecStep(stmt)) {
        onRow(stmt);
    }
}

// ---------------------------------------------------------------------------
// Folders

uint32_t Db::CreateFolder(const std::string& name, int32_t type, uint32_t parentId)
{
    // Written out instead of using CreateStmtWithBind, because the parent is bound only when there
    // is one. Skipping it gives NULL even with a reused statement, as ReturnStmt clears old
    // bindings.
    const bool ok = ExecSingleStmt([&]() {
        auto stmt = Prepare(kInsertFolder);
        internal::BindArg(*stmt, 1, name);
        internal::BindArg(*stmt, 2, type);
        if (parentId != 0) {
            internal::BindArg(*stmt, 3, parentId);
        }
        return stmt;
    });
    // 0 can mark a failure because SQLite gives the first row of a table the id 1.
    return ok ? static_cast<uint32_t>(GetDatabase().getLastInsertRowid()) : 0;
}

// The foreign keys take the subfolders, letters, attachment rows and envelopes below the folder
// along. Search rows and attachment files are outside that cascade and are not touched here.
bool Db::DeleteFolder(uint32_t id)
{
    return ExecSingleStmt(CreateStmtWithBind("DELETE FROM folders WHERE id = ?;", id));
}

// An error gives an empty list and not a partial one when preparing or reading a column throws.
std::vector<DbFolderRow> Db::GetFolders()
{
    std::vector<DbFolderRow> result;
    try {
        auto stmt = Prepare("SELECT id, name, type, parent_id FROM folders;");
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadFolderRow(s)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select folders: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

// An unknown id and an error both give a default-constructed row.
DbFolderRow Db::GetFolder(uint32_t id)
{
    try {
        auto stmt = CreateStmtWithBind("SELECT id, name, type, parent_id FROM folders  WHERE id = ?;", id)();
        if (ExecStep(*stmt)) {
            return ReadFolderRow(*stmt);
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select folder by ID: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return {};
}

std::vector<int32_t> Db::GetFolderIds(int32_t type, uint32_t parentId)
{
    std::vector<int32_t> result;
    try {
        StmtPtr stmt;
        // Here parent 0 means folders of this type under any parent, not just root folders.
        if (parentId == 0) {
            stmt = CreateStmtWithBind("SELECT id FROM folders  WHERE type = ?;", type)();
        } else {
            stmt = CreateStmtWithBind("SELECT id FROM folders  WHERE type = ? AND parent_id = ?;", type, parentId)();
        }
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(s.getColumn("id").getInt()); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select folder ids: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

std::vector<std::string> Db::GetFolderNames(uint32_t parentId)
{
    std::vector<std::string> result;
    // Root folders have a NULL parent, which no comparison with = finds; GetRootFolderNames lists
    // them with IS NULL.
    if (parentId == 0) {
        return result;
    }
    try {
        auto stmt = CreateStmtWithBind("SELECT name FROM folders  WHERE parent_id = ?;", parentId)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(s.getColumn("name").getString()); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select folder name: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

std::vector<std::string> Db::GetRootFolderNames()
{
    std::vector<std::string> result;
    try {
        auto stmt = Prepare("SELECT name FROM folders WHERE parent_id IS NULL;");
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(s.getColumn("name").getString()); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select root folder name: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

int32_t Db::GetUserFoldersCount()
{
    try {
        auto stmt = CreateStmtWithBind("SELECT COUNT(*) FROM folders  WHERE type >= ? OR parent_id IS NOT NULL;",
                                       kUserDefinedFolder)();
        if (ExecStep(*stmt)) {
            return stmt->getColumn(0).getInt();
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select user-defined folders count: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return 0;
}

bool Db::UpdateFolderName(uint32_t id, const std::string& name)
{
    return ExecSingleStmt(CreateStmtWithBind("UPDATE folders  SET ( name )  = ( ? )  WHERE id = ?;", name, id));
}

bool Db::UpdateFolderType(uint32_t id, int32_t type)
{
    return ExecSingleStmt(CreateStmtWithBind("UPDATE folders  SET ( type )  = ( ? )  WHERE id = ?;", type, id));
}

// Parent 0 makes the folder a root folder. It needs its own statement with NULL, since the value 0
// would have to name an existing folder. A parent id that does not exist is refused by the foreign
// key.
bool Db::UpdateFolderParent(uint32_t id, uint32_t parentId)
{
    if (parentId == 0) {
        return ExecSingleStmt(CreateStmtWithBind("UPDATE folders SET parent_id = NULL  WHERE id = ?;", id));
    }
    return ExecSingleStmt(CreateStmtWithBind("UPDATE folders  SET ( parent_id)  = ( ? )  WHERE id = ?;", parentId, id));
}

// ---------------------------------------------------------------------------
// Letters

namespace {
// The column order must match the argument order in both CreateLetter overloads. The id is left to
// SQLite, which can hand out the id of a deleted last letter again; the checks for search rows
// left behind are there for that.
constexpr const char* kInsertLetter =
    "INSERT INTO letters  ( reg_number, creation_date, folder_id, sender_id, type, subject, message, flags, "
    "crypt_data )  VALUES  ( ?, ?, ?, ?, ?, ?, ?, ?, ? );";
// Registration number, date, folder and sender keep their values; use kUpdateLetter to change them
// too.
constexpr const char* kUpdateLetterContent =
    "UPDATE letters  SET ( type, subject, message, flags, crypt_data )  = ( ?, ?, ?, ?, ? )  WHERE id = ?;";
constexpr const char* kUpdateLetter =
    "UPDATE letters  SET ( reg_number, creation_date, folder_id, sender_id, type, subject, message, flags, "
    "crypt_data )  = ( ?, ?, ?, ?, ?, ?, ?, ?, ? )  WHERE id = ?;";
} // namespace

// Turns the single-row result into the new letter's id, or 0 on failure.
uint32_t Db::CreateLetterImpl(const StmtFactory& factory)
{
    return ExecSingleStmt(factory) ? static_cast<uint32_t>(GetDatabase().getLastInsertRowid()) : 0;
}

// Writes the letters row alone. The search row is a separate call, AddLetterToSearch or
// WriteLetterSearch, and it can come only after this one because it reads the stored letter.
uint32_t Db::CreateLetter(const std::string& regNumber, int64_t creationDate, uint32_t folderId, uint32_t senderId,
                          int32_t type, const std::string& subject, const std::string& message, uint32_t flags,
                          const Bytes& cryptData)
{
    const std::string sql = kInsertLetter;
    return CreateLetterImpl(
        CreateStmtWithBind(sql, regNumber, creationDate, folderId, senderId, type, subject, message, flags, cryptData));
}

// The same insert for a message held as bytes. ReadLetterRow returns the message as bytes
// whichever overload stored it.
uint32_t Db::CreateLetter(const std::string& regNumber, int64_t creationDate, uint32_t folderId, uint32_t senderId,
                          int32_t type, const std::string& subject, const Bytes& message, uint32_t flags,
                          const Bytes& cryptData)
{
    const std::string sql = kInsertLetter;
    return CreateLetterImpl(
        CreateStmtWithBind(sql, regNumber, creationDate, folderId, senderId, type, subject, message, flags, cryptData));
}

// The search row keeps the old subject and message until UpdateLetterSearchText or
// WriteLetterSearch is called for the letter. An unknown id changes no row and gives false.
bool Db::UpdateLetterContent(uint32_t id, int32_t type, const std::string& subject, const std::string& message,
                             uint32_t flags, const Bytes& cryptData)
{
    return ExecSingleStmt(CreateStmtWithBind(kUpdateLetterContent, type, subject, message, flags, cryptData, id));
}

bool Db::UpdateLetterContent(uint32_t id, int32_t type, const std::string& subject, const Bytes& message,
                             uint32_t flags, const Bytes& cryptData)
{
    return ExecSingleStmt(CreateStmtWithBind(kUpdateLetterContent, type, subject, message, flags, cryptData, id));
}

bool Db::UpdateLetter(uint32_t id, const std::string& regNumber, int64_t creationDate, uint32_t folderId,
                      uint32_t senderId, int32_t type, const std::string& subject, const std::string& message,
                      uint32_t flags, const Bytes& cryptData)
{
    return ExecSingleStmt(CreateStmtWithBind(kUpdateLetter, regNumber, creationDate, folderId, senderId, type, subject,
                                             message, flags, cryptData, id));
}

bool Db::UpdateLetter(uint32_t id, const std::string& regNumber, int64_t creationDate, uint32_t folderId,
                      uint32_t senderId, int32_t type, const std::string& subject, const Bytes& message, uint32_t flags,
                      const Bytes& cryptData)
{
    return ExecSingleStmt(CreateStmtWithBind(kUpdateLetter, regNumber, creationDate, folderId, senderId, type, subject,
                                             message, flags, cryptData, id));
}

uint32_t Db::GetLettersCount()
{
    try {
        auto stmt = Prepare("SELECT COUNT(*) FROM letters");
        if (ExecStep(*stmt)) {
            return static_cast<uint32_t>(stmt->getColumn(0).getInt64());
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters count: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return 0;
}

uint32_t Db::GetLettersCount(const std::shared_ptr<const LettersFilter>& filter)
{
    // Held from the cache check through the last row read, so another thread
    // cannot replace this connection's cache in between.
    std::lock_guard<std::recursive_mutex> guard(searchCache_.lock);
    // The search reads the index: rows kept aside go there first.
    if (!FlushSearch()) {
        return 0;
    }
    try {
        DbSearch search;
        // The statement is destroyed before the guard declared above it, so it has been given back
        // by the time another thread can get at the search cache.
        auto stmt = search.getCountStmt(*this, filter);
        if (ExecStep(*stmt)) {
            return static_cast<uint32_t>(stmt->getColumn(0).getInt64());
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters count: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return 0;
}

std::vector<DbLetterRow> Db::GetLetters(const std::shared_ptr<const LettersFilter>& filter, const LettersPack& pack)
{
    // Follows the order of GetLettersCount: take the lock, flush the kept rows, then search.
    // Flushing later would leave recently changed letters out of the result or show them by their
    // old text.
    std::lock_guard<std::recursive_mutex> guard(searchCache_.lock);
    std::vector<DbLetterRow> result;
    if (!FlushSearch()) {
        return {};
    }
    try {
        DbSearch search;
        auto stmt = search.getLettersStmt(*this, filter, pack);
        // The rows come back without messages; GetLetter fetches one letter with its message.
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadLetterRow(s, false)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

uint32_t Db::GetLettersCountByFlags(uint32_t mask, bool exclude)
{
    try {
        // Comparing with the mask asks for all its bits, comparing with 0 for none of them. With
        // mask 3, flags 3 match the plain count and flags 0 or 4 the excluding one, while flags 1
        // match neither.
        const uint32_t expected = exclude ? 0 : mask;
        auto stmt =
            CreateStmtWithBind("SELECT COUNT(*) FROM letters  WHERE type < ?  AND flags & ? = ?", 5, mask, expected)();
        if (ExecStep(*stmt)) {
            return static_cast<uint32_t>(stmt->getColumn(0).getInt64());
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters count: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return 0;
}

uint32_t Db::GetLettersMaxRegNumber()
{
    try {
        // Registration numbers are text. The printf test lets through those that are plain decimal
        // integers: "12" equals its own conversion, but "012" and "12/3" both convert to "12" and
        // are left out. MAX over no rows is NULL, which reads as 0.
        auto stmt = Prepare("SELECT MAX(reg_number + 0) FROM letters  WHERE type IN ( 2, 3, 4, 7 ) AND "
                            "printf(\"%d\", reg_number) = reg_number;");
        if (ExecStep(*stmt)) {
            return static_cast<uint32_t>(stmt->getColumn(0).getInt64());
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters max reg number: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return 0;
}

std::vector<DbLetterRow> Db::GetLettersRangeByFlags(uint32_t mask, const LettersPack& pack, bool exclude)
{
    std::vector<DbLetterRow> result;
    try {
        // The same mask rule as in GetLettersCountByFlags, so the count and the ranges cover the
        // same letters. In the LIMIT clause the first number is the offset: 20, 10 skips twenty
        // rows and returns up to ten.
        const uint32_t expected = exclude ? 0 : mask;
        const auto start = static_cast<uint32_t>(pack.startPos);
        const auto count = static_cast<uint32_t>(pack.count);
        auto stmt = CreateStmtWithBind(
            "SELECT id, reg_number, creation_date, folder_id, sender_id, type, subject, message, flags, crypt_data FROM letters  WHERE type < ?  AND flags & ? = ?  LIMIT ?, ?;",
            5, mask, expected, start, count)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadLetterRow(s, true)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select range of letters: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

// Returns the highest ids first, messages included.
std::vector<DbLetterRow> Db::GetLettersByType(int32_t type)
{
    std::vector<DbLetterRow> result;
    try {
        auto stmt = CreateStmtWithBind(
            "SELECT id, reg_number, creation_date, folder_id, sender_id, type, subject, message, flags, crypt_data FROM letters  WHERE type = ?  ORDER BY id DESC;",
            type)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadLetterRow(s, true)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters by type: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

// The query is the same either way; withMessage decides whether the message is copied into the
// row. An unknown id gives a default-constructed row.
DbLetterRow Db::GetLetter(uint32_t id, bool withMessage)
{
    try {
        auto stmt = CreateStmtWithBind(
            "SELECT id, reg_number, creation_date, folder_id, sender_id, type, subject, message, flags, crypt_data FROM letters  WHERE id = ?;",
            id)();
        if (ExecStep(*stmt)) {
            return ReadLetterRow(*stmt, withMessage);
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letter: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return {};
}

std::vector<uint32_t> Db::GetLettersIdsByFolderId(uint32_t folderId)
{
    std::vector<uint32_t> result;
    try {
        auto stmt = CreateStmtWithBind("SELECT id FROM letters  WHERE folder_id = ?;", folderId)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ToU32(s.getColumn("id"))); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters by folder_id: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

// ---------------------------------------------------------------------------
// Attachments

uint32_t Db::CreateAttachment(const std::string& name, int64_t date, uint64_t size, uint32_t letterId,
                              const std::string& externalPath, uint32_t flags, const Bytes& cryptData)
{
    // A letter id of 0 and an empty path are left unbound and stored as NULL. A bound 0 would be
    // refused by the foreign key unless a letter 0 existed.
    const bool ok = ExecSingleStmt([&]() {
        auto stmt = Prepare(
            "INSERT INTO attachments  ( name, date, size, letter_id, external_path, flags, crypt_data )  VALUES  "
            "( ?, ?, ?, ?, ?, ?, ? );");
        internal::BindArg(*stmt, 1, name);
        internal::BindArg(*stmt, 2, date);
        internal::BindArg(*stmt, 3, size);
        if (letterId != 0) {
            internal::BindArg(*stmt, 4, letterId);
        }
        if (!externalPath.empty()) {
            internal::BindArg(*stmt, 5, externalPath);
        }
        internal::BindArg(*stmt, 6, flags);
        internal::BindArg(*stmt, 7, cryptData);
        return stmt;
    });
    return ok ? static_cast<uint32_t>(GetDatabase().getLastInsertRowid()) : 0;
}

bool Db::CreateAttachments(const std::vector<DbAttachmentRow>& rows)
{
    if (rows.empty()) {
        return true;
    }
    ResetSearchCache();
    // One prepared insert with bound values, all rows in one savepoint: works
    // inside an outer savepoint too, and a failing row undoes the whole batch.
    DbSavepoint savepoint(*this, "CreateAttachments");
    try {
        // Flags and crypt_data are not among the inserted columns. They stay NULL and are read
        // back as 0 and as empty.
        const bool inserted =
            InsertEachRow(*this, "INSERT INTO attachments  ( name, date, size, letter_id, external_path )  VALUES  ",
                          "( ?, ?, ?, ?, ? )", rows, [](const DbAttachmentRow& row) {
                              // The tuple holds references into the caller's vector, so nothing is
                              // copied. Its order has to match the column list above, as the
                              // values are bound by position.
                              return std::tie(row.name, row.date, row.size, row.letter_id, row.external_path);
                          });
        // Returning without Commit lets the savepoint's destructor undo the rows inserted so far.
        if (!inserted) {
            return false;
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    // The letters' search rows name their attachments, as a letter save writes them.
    std::set<uint32_t> letters;
    // The set names a letter once however many attachments it has, and in ascending order.
    for (const auto& row : rows) {
        if (row.letter_id != 0) {
            letters.insert(row.letter_id);
        }
    }
    if (!RefreshSearchColumn(letters, "attachments",
                             "( SELECT group_concat( name, \" \" ) FROM attachments WHERE letter_id = {id} )")) {
        return false;
    }
    return savepoint.Commit();
}

// Does not touch the search rows; UpdateLetterSearchAttachments brings the names up to date for a
// letter.
bool Db::UpdateAttachmentLetterId(uint32_t id, uint32_t letterId)
{
    return ExecSingleStmt(
        CreateStmtWithBind("UPDATE attachments  set ( letter_id )  = ( ? )  WHERE id = ?;", letterId, id));
}

// Flags and crypt data change in one statement, so a reader cannot meet new flags with old crypt
// data.
bool Db::UpdateAttachmentCryptData(uint32_t id, uint32_t flags, const Bytes& cryptData)
{
    return ExecSingleStmt(CreateStmtWithBind("UPDATE attachments  set ( flags, crypt_data )  = ( ?, ? )  WHERE id = ?;",
                                             flags, cryptData, id));
}

// Deletes the database row alone. The stored file is separate and is removed through
// AttachmentFileStore::RemoveAttachmentFile.
bool Db::DeleteAttachment(uint32_t id)
{
    return ExecSingleStmt(CreateStmtWithBind("DELETE FROM attachments WHERE id = ?;", id));
}

std::vector<DbAttachmentRow> Db::GetAttachmentsByLetterId(uint32_t letterId)
{
    std::vector<DbAttachmentRow> result;
    try {
        auto stmt = CreateStmtWithBind(
            "SELECT id, name, date, size, letter_id, external_path, flags, crypt_data FROM attachments  WHERE letter_id = ?;",
            letterId)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadAttachmentRow(s)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select attachments: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

// Reads nothing but the ids, without copying names, paths or crypt data.
std::vector<uint32_t> Db::GetAttachmentIdsByLetterId(uint32_t letterId)
{
    std::vector<uint32_t> result;
    try {
        auto stmt = CreateStmtWithBind("SELECT id FROM attachments  WHERE letter_id = ?;", letterId)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ToU32(s.getColumn("id"))); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select attachment ids: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

DbAttachmentRow Db::GetAttachment(uint32_t id)
{
    try {
        auto stmt = CreateStmtWithBind(
            "SELECT id, name, date, size, letter_id, external_path, flags, crypt_data FROM attachments  WHERE id = ?;",
            id)();
        if (ExecStep(*stmt)) {
            return ReadAttachmentRow(*stmt);
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select attachment: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return {};
}

// ---------------------------------------------------------------------------
// Receipts

uint32_t Db::CreateEnvelope(const std::string& name, int32_t type, int32_t receiverType, int64_t date,
                            uint32_t senderId, uint32_t receiverId, uint32_t letterId)
{
    // letterId must name a stored letter: the column is NOT NULL and bound by a foreign key.
    const bool ok = ExecSingleStmt(CreateStmtWithBind(
        "INSERT INTO envelopes  ( name, type, receiver_type, date, sender_id, receiver_id, letter_id )  VALUES  "
        "( ?, ?, ?, ?, ?, ?, ? );",
        name, type, receiverType, date, senderId, receiverId, letterId));
    return ok ? static_cast<uint32_t>(GetDatabase().getLastInsertRowid()) : 0;
}

bool Db::CreateEnvelopes(const std::vector<DbEnvelopeRow>& rows)
{
    if (rows.empty()) {
        return true;
    }
    ResetSearchCache();
    // Spans both the inserts and the refresh of the receivers column, so the envelopes and the
    // search rows change together or not at all.
    DbSavepoint savepoint(*this, "CreateEnvelopes");
    try {
        const bool inserted = InsertEachRow(
            *this,
            "INSERT INTO envelopes  ( name, type, receiver_type, date, sender_id, receiver_id, letter_id )  VALUES  ",
            "( ?, ?, ?, ?, ?, ?, ? )", rows, [](const DbEnvelopeRow& row) {
                // Seven values in the order of the column list, bound by position as for
                // attachments.
                return std::tie(row.name, row.type, row.receiver_type, row.date, row.sender_id, row.receiver_id,
                                row.letter_id);
            });
        if (!inserted) {
            return false;
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    // The letters' search rows name their receivers, as a letter save writes them.
    std::set<uint32_t> letters;
    for (const auto& row : rows) {
        letters.insert(row.letter_id);
    }
    if (!RefreshSearchColumn(letters, "receivers",
                             "( SELECT group_concat( name, \" \" ) FROM contacts WHERE id in ( SELECT receiver_id "
                             "FROM envelopes WHERE type IN ( 0, 1 ) AND letter_id = {id} ) )")) {
        return false;
    }
    return savepoint.Commit();
}

// Sets one column of the search rows for a batch of letters. In value, {id} is the place where the
// key of the row being updated is put, so one text serves both the index and the kept table.
// Column and value become SQL text and must be fixed strings from the code. Letters without a
// search row are passed over, unlike in the single-letter updates.
bool Db::RefreshSearchColumn(const std::set<uint32_t>& allLetterIds, const char* column, const std::string& value)
{
    // Postponed rows take the value when they are written.
    std::vector<uint32_t> letterIds;
    for (uint32_t id : allLetterIds) {
        if (!IsPostponed(id)) {
            letterIds.push_back(id);
        }
    }
    if (letterIds.empty()) {
        return true;
    }
    // One statement for the whole batch; only decimal numbers are written into the text.
    const std::string ids = fmt::format("{}", fmt::join(letterIds, ", "));
    if (searchDeferred_) {
        // Rows not kept yet start from the index, as for a single change.
        const std::string keep = fmt::format(
            "INSERT OR IGNORE INTO temp.letters_search_kept  ( id, reg_number, subject, message, sender, receivers, "
            "attachments )  SELECT rowid, reg_number, subject, message, sender, receivers, attachments FROM "
            "letters_search WHERE rowid IN ({});",
            ids);
        const std::string update =
            fmt::format("UPDATE temp.letters_search_kept SET {} = {} WHERE id IN ({});", column,
                        fmt::format(fmt::runtime(value), fmt::arg("id", "temp.letters_search_kept.id")), ids);
        // The rows have to be kept before the update can find them, hence the order. Only -1
        // counts as failure, since the first statement inserts nothing when the rows are kept
        // already.
        return Exec(keep) != -1 && Exec(update) != -1;
    }
    // For letters 3 and 7 the text ends in IN (3, 7), and the subquery is worked out for each of
    // the two by its own ROWID.
    const std::string update =
        fmt::format("UPDATE letters_search SET {} = {} WHERE ROWID IN ({});", column,
                    fmt::format(fmt::runtime(value), fmt::arg("id", "letters_search.ROWID")), ids);
    return Exec(update) != -1;
}

bool Db::DeleteEnvelope(uint32_t id)
{
    return ExecSingleStmt(CreateStmtWithBind("DELETE FROM envelopes WHERE id = ?;", id));
}

bool Db::UpdateEnvelope(uint32_t id, const std::string& name, int32_t type, int32_t receiverType, int64_t date,
                        uint32_t senderId, uint32_t receiverId, uint32_t letterId)
{
    return ExecSingleStmt(CreateStmtWithBind(
        "UPDATE envelopes  SET ( name, type, receiver_type, date, sender_id, receiver_id, letter_id )  = "
        "( ?, ?, ?, ?, ?, ?, ? )  WHERE id = ?;",
        name, type, receiverType, date, senderId, receiverId, letterId, id));
}

std::vector<DbEnvelopeRow> Db::GetEnvelopes(uint32_t letterId)
{
    std::vector<DbEnvelopeRow> result;
    try {
        auto stmt = CreateStmtWithBind(
            "SELECT id, name, type, receiver_type, date, sender_id, receiver_id, letter_id FROM envelopes  WHERE letter_id = ?;",
            letterId)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadEnvelopeRow(s)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select envelopes: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

// The schema does not make envelope names unique, so several letters' envelopes can come back.
std::vector<DbEnvelopeRow> Db::GetEnvelopes(const std::string& name)
{
    std::vector<DbEnvelopeRow> result;
    try {
        auto stmt = CreateStmtWithBind(
            "SELECT id, name, type, receiver_type, date, sender_id, receiver_id, letter_id FROM envelopes  WHERE name = ?;",
            name)();
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadEnvelopeRow(s)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select envelopes by name: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

DbEnvelopeRow Db::GetEnvelope(uint32_t id)
{
    try {
        auto stmt = CreateStmtWithBind(
            "SELECT id, name, type, receiver_type, date, sender_id, receiver_id, letter_id FROM envelopes  WHERE id = ?;",
            id)();
        if (ExecStep(*stmt)) {
            return ReadEnvelopeRow(*stmt);
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select envelope: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return {};
}

// If a letter has several envelopes of the type, the first one found is used; none gives an empty
// string.
std::string Db::GetEnvelopeName(int32_t type, uint32_t letterId)
{
    try {
        auto stmt =
            CreateStmtWithBind("SELECT name FROM envelopes  WHERE type = ? AND letter_id = ?;", type, letterId)();
        if (ExecStep(*stmt)) {
            return stmt->getColumn("name").getString();
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select envelope name: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return {};
}

// ---------------------------------------------------------------------------
// Contacts

uint32_t Db::CreateContact(uint32_t id, const std::string& name, bool removed)
{
    // The caller chooses the id here. It is the table's rowid, so the value returned on success is
    // that same id, and an id already in use makes the insert fail.
    const bool ok = ExecSingleStmt(
        CreateStmtWithBind("INSERT INTO contacts  ( id, name, removed )  VALUES  ( ?, ?, ? );", id, name, removed));
    return ok ? static_cast<uint32_t>(GetDatabase().getLastInsertRowid()) : 0;
}

// Search rows hold copies of contact names, so a new name does not reach them before
// UpdateLetterSearchContacts is called with this id.
bool Db::UpdateContact(uint32_t id, const std::string& name, bool removed)
{
    return ExecSingleStmt(
        CreateStmtWithBind("UPDATE contacts  SET ( name, removed )  = ( ?, ? )  WHERE id = ?;", name, removed, id));
}

std::vector<DbContactRow> Db::GetContacts()
{
    std::vector<DbContactRow> result;
    try {
        // The default collation compares bytes, so "Z" sorts before "a".
        auto stmt = Prepare("SELECT id, name, removed FROM contacts  ORDER BY name;");
        ForEachRow(*stmt, [&](SQLite::Statement& s) { result.push_back(ReadContactRow(s)); });
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select contacts: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
    return result;
}

// ---------------------------------------------------------------------------
// Parameters

int32_t Db::GetParameter(const std::string& key)
{
    // A missing key gives 0, just like a stored 0. Where the difference matters the key must have
    // been created, as the schema steps do for theirs.
    try {
        auto stmt = CreateStmtWithBind("SELECT value FROM params  WHERE key = ?;", key)();
        if (ExecStep(*stmt)) {
            return stmt->getColumn("value").getInt();
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select parameter: {} (sql: {})", e.what(), e.getErrorStr());
    }
    return 0;
}

bool Db::CreateParameter(const std::string& key, int32_t value)
{
    const std::string sql = kInsertParam;
    return ExecSingleStmt(CreateStmtWithBind(sql, key, value));
}

// Changes an existing key and fails for an unknown one; CreateParameter has to come first.
bool Db::UpdateParameter(const std::string& key, int32_t value)
{
    return ExecSingleStmt(CreateStmtWithBind("UPDATE params  SET ( value )  = ( ? )  WHERE key = ?;", value, key));
}

// ---------------------------------------------------------------------------
// Maintenance and search upkeep

bool Db::Clear()
{
    ResetSearchCache();
    DbSavepoint savepoint(*this, "Clear");
    // The cascade removes the attachment rows and envelopes as well; contacts and parameters stay.
    // An already empty table changes 0 rows, which is fine here, so only -1 is a failure.
    if (Exec("DELETE FROM letters;") == -1) {
        return false;
    }
    try {
        auto stmt =
            CreateStmtWithBind("DELETE FROM folders WHERE type >= ? OR parent_id IS NOT NULL;", kUserDefinedFolder)();
        if (Exec(*stmt) == -1) {
            return false;
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    // No letter is left, so no search row may be left: new letters reuse ids.
    if (Exec("DELETE FROM letters_search;") == -1) {
        return false;
    }
    if (searchDeferred_ && Exec(kForgetKeptSearch) == -1) {
        return false;
    }
    // The postponed ids live in memory, where a rollback could not bring them back, so they are
    // dropped only after the commit. That call also switches postponing off.
    if (!savepoint.Commit()) {
        return false;
    }
    // Their letters are gone.
    EndPostponedSearch();
    return true;
}

bool Db::RefillLetterSearch()
{
    // Rows kept aside or postponed would only be replaced by the refill.
    if (searchDeferred_) {
        Exec(kForgetKeptSearch);
    }
    postponed_.clear();
    // Must come before the fill, which inserts at the letters' ids and would collide with the old
    // rows.
    Exec("DELETE FROM letters_search");
    return Exec(kFillLetterSearch) != -1;
}

// The table is created before the flag is set, so no write is directed to a table that is not
// there. Calling it again keeps the rows already in the table.
bool Db::DeferSearch()
{
    if (Exec(kCreateKeptSearch) == -1) {
        return false;
    }
    searchDeferred_ = true;
    return true;
}

// Moves the kept rows into the index and leaves deferring switched on. It can run inside another
// savepoint, where its work becomes final with the outer one.
bool Db::FlushSearch()
{
    if (!searchDeferred_) {
        return true;
    }
    // All or none: a failed flush leaves the kept rows kept.
    DbSavepoint savepoint(*this, "FlushSearch");
    // The order matters. With letters 4 and 9 kept, the index loses its rows 4 and 9, gets the
    // kept versions in their place, and only then is the kept table emptied.
    for (const char* sql : {kDropReplacedSearch, kIndexKeptSearch, kForgetKeptSearch}) {
        try {
            auto stmt = Prepare(sql);
            if (Exec(*stmt) == -1) {
                return false;
            }
        } catch (const SQLite::Exception& e) {
            LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
            return false;
        }
    }
    return savepoint.Commit();
}

// Does not flush: rows still kept are lost with the table, so FlushSearch has to succeed first if
// they are wanted.
void Db::EndDeferredSearch()
{
    searchDeferred_ = false;
    Exec(kDropKeptSearch);
}

// A row that is kept already is left alone, because it may hold newer values than the index. True
// therefore does not mean that a row was copied; if neither place has one, the update that follows
// changes nothing and fails.
bool Db::KeepIndexedSearchRow(uint32_t letterId)
{
    try {
        auto keep = CreateStmtWithBind(kKeepIndexedSearch, letterId)();
        return Exec(*keep) != -1;
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
}

bool Db::ChangeKeptSearchRow(uint32_t letterId, const std::string& sql)
{
    // Fails like the index's update when the letter has no row there either.
    return KeepIndexedSearchRow(letterId) && ExecSingleStmt(CreateStmtWithBind(sql, letterId, letterId));
}

// postponed_ is kept sorted by AddPostponed, which the binary search depends on.
bool Db::IsPostponed(uint32_t letterId) const
{
    return !postponed_.empty() && std::binary_search(postponed_.begin(), postponed_.end(), letterId);
}

// Remembers nothing but the id. The row's contents are read from the tables when
// WritePostponedSearch runs, so the changes made to the letter until then need no search upkeep.
bool Db::AddPostponed(uint32_t letterId)
{
    // Fails like the insert when there is no such letter.
    try {
        auto probe = CreateStmtWithBind("SELECT COUNT(*) FROM letters WHERE id = ?;", letterId)();
        if (!ExecStep(*probe) || probe->getColumn(0).getInt64() == 0) {
            LOG_ERROR("No letter {} for a search row", letterId);
            return false;
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    // Ids grow as letters are added; a reused id (its letter deleted meanwhile) is kept once.
    const auto at = std::lower_bound(postponed_.begin(), postponed_.end(), letterId);
    if (at == postponed_.end() || *at != letterId) {
        postponed_.insert(at, letterId);
    }
    return true;
}

bool Db::DropLeftSearchRow(uint32_t letterId)
{
    // A row left behind by a deleted letter with the same id would block the
    // insert at this ROWID.
    try {
        auto probe = CreateStmtWithBind("SELECT COUNT(*) FROM letters_search WHERE ROWID = ?;", letterId)();
        // With no row at this id the index is only read and not written.
        if (ExecStep(*probe) && probe->getColumn(0).getInt64() != 0) {
            auto stmt = CreateStmtWithBind("DELETE FROM letters_search WHERE ROWID = ?;", letterId)();
            if (Exec(*stmt) == -1) {
                return false;
            }
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL stmt exec preparation failed: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    return true;
}

// Writes a new letter's row or refreshes an existing one in a single statement. A new letter is
// postponed if that mode is on; otherwise the row goes to the kept table while deferring, or to
// the index. receivers and attachments say whether those columns are computed too: left out, they
// are NULL in a new row and unchanged in an old one.
bool Db::WriteLetterSearch(uint32_t letterId, bool added, bool receivers, bool attachments)
{
    if (added && searchPostponed_) {
        return AddPostponed(letterId);
    }
    // The pending id will produce a complete row from the tables, so there is nothing to refresh
    // now.
    if (!added && IsPostponed(letterId)) {
        return true;
    }
    if (searchDeferred_) {
        if (added) {
            // The flush drops a row left behind at this id.
            return ExecSingleStmt(CreateStmtWithBind(kKeepSearchRow, letterId, receivers, attachments));
        }
        // The kept row is made from the index first, so that columns not being refreshed carry
        // their old values over.
        return KeepIndexedSearchRow(letterId) &&
               ExecSingleStmt(CreateStmtWithBind(kRefreshKeptSearchRow, letterId, receivers, attachments));
    }
    // The delete comes before the insert, which would fail on an occupied id.
    if (added) {
        return DropLeftSearchRow(letterId) &&
               ExecSingleStmt(CreateStmtWithBind(kInsertSearchRow, letterId, receivers, attachments));
    }
    return ExecSingleStmt(CreateStmtWithBind(kRefreshSearchRow, letterId, receivers, attachments));
}

// Affects letters added from now on, even while deferring is on. Letters that have a search row
// already are still updated at once. The ids wait until WritePostponedSearch is called.
void Db::PostponeSearch()
{
    searchPostponed_ = true;
}

// Writes the rows of up to count waiting letters, lowest ids first, and is meant to be called
// until none is left. With 250 ids and a count of 100 the calls write 100, 100 and 50, and a
// further call returns true without doing anything.
bool Db::WritePostponedSearch(size_t count)
{
    const size_t n = std::min(count, postponed_.size());
    if (n == 0) {
        return true;
    }
    // One statement for the whole group: the full-text engine writes what a statement added
    // when the next one begins, so a statement per row would leave a segment per row. Only
    // decimal numbers are written into the text.
    const auto end = postponed_.begin() + static_cast<std::ptrdiff_t>(n);
    const std::string ids = fmt::format("{}", fmt::join(postponed_.begin(), end, ", "));
    // Rows left behind at these ids by deleted letters would block the inserts; a letter
    // deleted meanwhile needs no row.
    if (Exec(fmt::format("DELETE FROM letters_search WHERE rowid IN ({});", ids)) == -1 ||
        Exec(fmt::format(fmt::runtime(kInsertSearchRows), ids)) == -1) {
        return false;
    }
    // The ids leave the list only after both statements succeeded; after a failure the same group
    // is tried again by the next call.
    postponed_.erase(postponed_.begin(), end);
    return true;
}

// Ids that were not written are forgotten along with the mode, so the remaining groups have to be
// written before this.
void Db::EndPostponedSearch()
{
    searchPostponed_ = false;
    postponed_.clear();
    postponed_.shrink_to_fit();
}

// Leaves receivers and attachments NULL; UpdateLetterSearchReceivers and
// UpdateLetterSearchAttachments fill them once the envelopes and attachments are stored.
bool Db::AddLetterToSearch(uint32_t letterId)
{
    if (searchPostponed_) {
        return AddPostponed(letterId);
    }
    if (searchDeferred_) {
        // The flush drops a row left behind at this id.
        return ExecSingleStmt(CreateStmtWithBind(kAddKeptSearch, letterId));
    }
    // Only the direct insert needs this. A postponed row is cleared by WritePostponedSearch and a
    // deferred one by FlushSearch.
    if (!DropLeftSearchRow(letterId)) {
        return false;
    }
    // Text and sender in one insert: every later change of a full-text row
    // rewrites the whole row, message included.
    return ExecSingleStmt(CreateStmtWithBind(
        "INSERT INTO letters_search  ( rowid, reg_number, subject, message, sender )  "
        "SELECT id, reg_number, subject, message,    ( SELECT name FROM contacts WHERE id = letters.sender_id )"
        "    FROM letters WHERE id = ?;",
        letterId));
}

// Copies number, subject and message from the stored letter, so the letters row has to be updated
// before this call. Fails when the letter has no search row.
bool Db::UpdateLetterSearchText(uint32_t letterId)
{
    if (IsPostponed(letterId)) {
        return true;
    }
    if (searchDeferred_) {
        return ChangeKeptSearchRow(letterId, kKeptSearchText);
    }
    return ExecSingleStmt(CreateStmtWithBind(
        "UPDATE letters_search  SET ( reg_number, subject, message ) =    ( SELECT reg_number, subject, message FROM "
        "letters WHERE id = ? )  WHERE ROWID = ?;",
        letterId, letterId));
}

// To be called after the letter's envelopes have changed. Without a matching envelope the column
// becomes NULL, but the row still counts as changed, so the call succeeds.
bool Db::UpdateLetterSearchReceivers(uint32_t letterId)
{
    if (IsPostponed(letterId)) {
        return true;
    }
    if (searchDeferred_) {
        return ChangeKeptSearchRow(letterId, kKeptSearchReceivers);
    }
    return ExecSingleStmt(CreateStmtWithBind(
        "UPDATE letters_search  SET ( receivers ) =    ( SELECT group_concat( name, \" \" ) FROM contacts WHERE id in "
        "     ( SELECT receiver_id FROM envelopes WHERE type IN ( 0, 1 ) AND letter_id = ? )    )  WHERE ROWID = ?;",
        letterId, letterId));
}

// Reads the names from the attachments table, so it belongs after the attachments have been added
// or removed.
bool Db::UpdateLetterSearchAttachments(uint32_t letterId)
{
    if (IsPostponed(letterId)) {
        return true;
    }
    if (searchDeferred_) {
        return ChangeKeptSearchRow(letterId, kKeptSearchAttachments);
    }
    return ExecSingleStmt(CreateStmtWithBind(
        "UPDATE letters_search  SET ( attachments ) =    ( SELECT group_concat( name, \" \" ) FROM attachments WHERE "
        "letter_id = ? )  WHERE ROWID = ?;",
        letterId, letterId));
}

// Renews the names in the rows of letters whose envelopes mention one of the contacts as sender or
// receiver. Postponed letters have no row yet and pick up the current names when theirs is
// written.
bool Db::UpdateLetterSearchContacts(const std::vector<uint32_t>& contactIds)
{
    if (contactIds.empty()) {
        return true;
    }
    // Changes rows in the index itself, kept ones included.
    if (!FlushSearch()) {
        return false;
    }
    // Only decimal numbers are written into the text.
    const std::string ids = fmt::format("{}", fmt::join(contactIds, ", "));
    // {0} appears twice, so the one list of ids is used for senders and receivers alike. The inner
    // braces-free text is otherwise fixed.
    const std::string sql = fmt::format(
        "UPDATE letters_search  SET    sender =      ( SELECT name FROM contacts WHERE id =        ( SELECT sender_id "
        "FROM letters WHERE id = letters_search.ROWID )      ),    receivers =      ( SELECT group_concat( name, \" \" "
        ") FROM contacts WHERE id in        ( SELECT receiver_id FROM envelopes WHERE type = 1 AND letter_id = "
        "letters_search.ROWID )      )  WHERE ROWID in    ( SELECT DISTINCT letter_id FROM envelopes WHERE sender_id "
        "in ({0}) or receiver_id in ({0}) );",
        ids);
    // Contacts that appear in no letter change 0 rows, which is a success.
    return Exec(sql) != -1;
}

// ---------------------------------------------------------------------------
// Savepoints

DbSavepoint::DbSavepoint(Db& db, std::string name) : db_(db), name_(std::move(name))
{
    // Asked before anything is begun, since the statements below would make the answer true. A
    // savepoint inside another one leaves the start and the end of the transaction to the outer
    // one.
    outermost_ = !InTransaction();
    // A transaction that reads first and writes later asks for the write lock from inside a read,
    // where a busy lock fails at once instead of being waited for; a reader that briefly holds
    // that lock (while it rebuilds its view of the log) would then fail the write. So a writing
    // connection takes the lock as the transaction begins, where the busy wait applies.
    // When even that wait runs out, the savepoint still begins as before: its work stays one
    // transaction and fails whole at its first write if the lock is still held.
    if (outermost_ && sqlite3_db_readonly(db_.GetDatabase().getHandle(), "main") == 0) {
        // When this fails, immediate_ stays false and the SAVEPOINT below opens the transaction by
        // itself, which changes how Commit has to end it.
        immediate_ = db_.ExecCachedRaw("BEGIN IMMEDIATE") != -1;
    }
    // The name becomes part of the SQL text, so it must be a plain identifier such as FlushSearch.
    // A fixed name also lets the statement be reused from the cache.
    begun_ = db_.ExecCachedRaw(fmt::format("SAVEPOINT {}", name_)) != -1;
    if (!begun_) {
        LOG_ERROR("Failed to begin savepoint '{}'", name_);
        // BEGIN IMMEDIATE may have succeeded before the savepoint failed; its transaction must not
        // stay open without an owner.
        EndTransaction();
    }
}

// SQLite turns autocommit off while a BEGIN or a savepoint is open. A closed database counts as no
// transaction.
bool DbSavepoint::InTransaction() const
{
    try {
        return sqlite3_get_autocommit(db_.GetDatabase().getHandle()) == 0;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

void DbSavepoint::EndTransaction()
{
    // A release that fails to commit (a full disk) can leave the connection outside autocommit
    // with the savepoint gone: every later statement would run in a transaction that never
    // commits. What is left of it is rolled back.
    if (outermost_ && InTransaction()) {
        // Temporary tables are rolled back like the others, so a search cache built in this
        // transaction goes too and its filter must not be used again.
        db_.ResetSearchCache();
        if (db_.ExecCachedRaw("ROLLBACK") == -1) {
            LOG_ERROR("Failed to rollback savepoint '{}'", name_);
        }
    }
}

// Must be called for the work to stay; without it the destructor undoes everything since the
// constructor. In a nested savepoint it only hands the changes to the outer one, which can still
// undo them.
bool DbSavepoint::Commit()
{
    if (!begun_) {
        LOG_ERROR("Failed to commit savepoint '{}'", name_);
        return false;
    }
    // If BEGIN IMMEDIATE opened the transaction, the release merely folds the savepoint into it
    // and COMMIT writes it. If the savepoint itself opened it, the release is already the commit.
    if (db_.ExecCachedRaw(fmt::format("RELEASE SAVEPOINT {}", name_)) == -1 ||
        (immediate_ && db_.ExecCachedRaw("COMMIT") == -1)) {
        LOG_ERROR("Failed to commit savepoint '{}'", name_);
        // A nested savepoint keeps begun_ set, so its destructor still rolls back its own part and
        // leaves the outer work alone.
        if (outermost_) {
            // Nothing of it may stay for a later commit: the whole transaction goes.
            EndTransaction();
            // The savepoint went with the transaction, so the destructor must not name it again.
            begun_ = false;
        }
        return false;
    }
    committed_ = true;
    return true;
}

DbSavepoint::~DbSavepoint()
{
    if (committed_ || !begun_) {
        return;
    }
    // A cache table built inside this savepoint is undone with it.
    db_.ResetSearchCache();
    // Rolling back to a savepoint undoes its changes but leaves it open, so the release after it
    // is needed to take it off the stack.
    if (db_.ExecCachedRaw(fmt::format("ROLLBACK TO SAVEPOINT {}", name_)) == -1) {
        LOG_ERROR("Failed to rollback savepoint '{}'", name_);
    }
    db_.ExecCachedRaw(fmt::format("RELEASE SAVEPOINT {}", name_));
    // Ends the transaction that BEGIN IMMEDIATE opened, if this is the outermost savepoint; a
    // nested one returns from there without doing anything.
    EndTransaction();
}

} // namespace cv::db
