/*
 * Reads folders, letters, attachments, envelopes and contacts out of an old SQLite store without
 * writing to it. Open has to succeed first, since the queries use db_ without testing it; it
 * checks the file type, the version and the tables. Small helpers build the SQL text, ReadRows
 * runs it, and a Read function turns each result row into a plain struct. SQLite errors are logged
 * here and reach the caller as an empty or shortened list, a zero, or a missing optional.
 */
#include "migration/old_version_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include "core/logger.h"

namespace cv {

namespace {

constexpr const char* kFolderTable = "FOLDER";
constexpr const char* kLetterTable = "DOCUMENT";
constexpr const char* kAttachmentTable = "ATTACHMENT";
constexpr const char* kEnvelopeTable = "RECIPIENT";

std::string SelectAll(const char* table)
{
    return fmt::format("SELECT * FROM {}", table);
}

// Gives for example SELECT COUNT( * ) FROM DOCUMENT; the callers add the semicolon.
std::string SelectCount(const char* table)
{
    return fmt::format("SELECT {} FROM {}", fmt::format("COUNT( {} )", "*"), table);
}

// SQLite's two-number LIMIT takes the offset first and the row count second. A pack with startPos
// 5000 and count 2500 gives LIMIT 5000, 2500, which skips 5000 rows and returns at most the next
// 2500. A start past the last row gives no rows.
std::string WithPage(const std::string& select, const LettersPack& pack)
{
    return fmt::format(
        "{} {};", select,
        fmt::format("LIMIT {}, {}", static_cast<uint64_t>(pack.startPos), static_cast<uint64_t>(pack.count)));
}

// Picks the rows that belong to one letter. The id is an integer, so it can go into the text
// without quoting.
std::string WithParent(const std::string& select, uint32_t letterId)
{
    return fmt::format("{} {};", select, fmt::format("WHERE {} = {}", "PARENT_ID", letterId));
}

// Returns one row per distinct groupBy value. A selected column that is neither grouped nor
// aggregated, such as WSNAME in GetContacts, is taken by SQLite from some row of the group, so
// several names under the same ids come out as one.
std::string GroupedSelect(const char* columns, const char* table, const char* groupBy, const char* orderBy)
{
    return fmt::format("{} {} {};", fmt::format("SELECT {} FROM {}", columns, table),
                       fmt::format("GROUP BY {}", groupBy), fmt::format("ORDER BY {} ASC", orderBy));
}

// Integer columns: SQLite's conversion (NULL gives 0); narrower fields keep the low bits.
int64_t Int(SQLite::Statement& stmt, const char* column)
{
    return stmt.getColumn(column).getInt64();
}
uint32_t U32(SQLite::Statement& stmt, const char* column)
{
    // For example, 4294967297 is stored as 1 and -1 as 4294967295.
    return static_cast<uint32_t>(Int(stmt, column));
}
int32_t I32(SQLite::Statement& stmt, const char* column)
{
    // Going through the unsigned type keeps the low 32 bits, so 4294967295 becomes -1.
    return static_cast<int32_t>(static_cast<uint32_t>(Int(stmt, column)));
}
std::string Text(SQLite::Statement& stmt, const char* column)
{
    // NULL gives an empty string, so the row structs cannot tell the two apart.
    return stmt.getColumn(column).getString();
}

// Like the other Read functions, it finds columns by name, so their order in the table does not
// matter. A column the table lacks makes getColumn throw, which ends the whole query in the
// calling method's handler.
OldFolderRow ReadFolder(SQLite::Statement& stmt)
{
    OldFolderRow row;
    row.id = I32(stmt, "ID");
    row.name = Text(stmt, "NAME");
    row.type = I32(stmt, "TYPE");
    row.parent_id = I32(stmt, "PARENT_ID");
    return row;
}

OldLetterRow ReadLetter(SQLite::Statement& stmt)
{
    OldLetterRow row;
    row.id = U32(stmt, "ID");
    row.reg_number = U32(stmt, "REGNUMBER");
    row.reg_number_string = Text(stmt, "REGNUMBER_STRING");
    row.creation_time = Int(stmt, "CREATION_TIME");
    row.parent_id = U32(stmt, "PARENT_ID");
    row.name = Text(stmt, "NAME");
    row.idwg = Text(stmt, "IDWG");
    row.ws_name = Text(stmt, "WS_NAME");
    row.flag = U32(stmt, "FLAG");
    return row;
}

OldAttachmentRow ReadAttachment(SQLite::Statement& stmt)
{
    OldAttachmentRow row;
    row.id = U32(stmt, "ID");
    row.parent_id = U32(stmt, "PARENT_ID");
    row.create_time = Int(stmt, "CREATE_TIME");
    row.size = static_cast<uint64_t>(Int(stmt, "SIZE"));
    row.relative_internal_path = Text(stmt, "RELATIVE_INTERNAL_PATH");
    row.file_name = Text(stmt, "FILE_NAME");
    return row;
}

OldEnvelopeRow ReadEnvelope(SQLite::Statement& stmt)
{
    OldEnvelopeRow row;
    row.id = U32(stmt, "ID");
    row.parent_id = U32(stmt, "PARENT_ID");
    row.trans_env_file_name = Text(stmt, "TRANS_ENV_FILE_NAME");
    row.pack_time = Int(stmt, "PACK_TIME");
    row.idws = Text(stmt, "IDWS");
    row.idwg = Text(stmt, "IDWG");
    row.wsname = Text(stmt, "WSNAME");
    return row;
}

} // namespace

// Both are defined here, where SQLite::Database is a complete type, as destroying the object
// behind db_ requires.
OldVersionDb::OldVersionDb() = default;
OldVersionDb::~OldVersionDb() = default;

const std::vector<std::string>& OldVersionDb::RequiredTables()
{
    static const std::vector<std::string> tables{kFolderTable, kLetterTable, kAttachmentTable, kEnvelopeTable};
    return tables;
}

bool OldVersionDb::Open(const std::string& path)
{
    if (db_) {
        LOG_ERROR("Database is already open");
        return false;
    }
    // The path comes from the user: opening a named pipe would wait for a writer forever.
    struct stat info {};
    // A path that stat cannot examine goes on to SQLite, whose own error is then logged. stat
    // follows links, so a link to a regular file passes.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        LOG_ERROR("Failed to open database: '{}' is not a regular file", path);
        return false;
    }
    try {
        // Read-only mode keeps the old store unchanged and makes a missing file an error, where a
        // writable open could create it. The last argument is the busy timeout: with 0, a locked
        // database fails at once.
        db_ = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY, 0);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to open database: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }

    // A file that SQLite cannot read gives no version at all; it is not an old
    // database, and reading it as an empty one would pass as a successful migration.
    const auto version = ReadIntPragma("user_version");
    if (!version) {
        LOG_ERROR("File '{}' is not a readable database", path);
        return false;
    }
    // 0 is also what SQLite reports for a database that never set its version, even an empty one.
    // The version alone therefore proves little, and the table check below is needed too.
    if (*version != 0) {
        LOG_ERROR("Failed to migrate from database version {}. Expected version: {}", *version, 0);
        return false;
    }
    return HasRequiredTables();
}

std::string OldVersionDb::GetPath() const
{
    return db_ ? db_->getFilename() : std::string();
}

std::optional<int32_t> OldVersionDb::ReadIntPragma(const std::string& name)
{
    try {
        SQLite::Statement stmt(*db_, fmt::format("PRAGMA {};", name));
        if (!stmt.executeStep()) return 0;
        return stmt.getColumn(0).getInt();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to get int pragma: {} (sql: {})", e.what(), e.getErrorStr());
        return std::nullopt;
    }
}

// Differs from ReadIntPragma in that every failure gives 0, so use it only where an error and a
// zero may be treated alike.
int32_t OldVersionDb::GetIntPragma(const std::string& name)
{
    try {
        SQLite::Statement stmt(*db_, fmt::format("PRAGMA {};", name));
        if (!ExecStep(stmt)) return 0;
        return stmt.getColumn(0).getInt();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to get int pragma: {} (sql: {})", e.what(), e.getErrorStr());
        return 0;
    }
}

bool OldVersionDb::HasRequiredTables()
{
    try {
        for (const auto& table : RequiredTables()) {
            // Only real tables count, not views. The comparison is case-sensitive, so a table
            // called Folder does not satisfy the FOLDER entry.
            SQLite::Statement stmt(*db_, "SELECT COUNT( * ) FROM sqlite_master WHERE type = 'table' AND name = ?;");
            stmt.bind(1, table);
            if (!ExecStep(stmt) || stmt.getColumn(0).getInt() == 0) {
                LOG_ERROR("Database '{}' has no table {}", db_->getFilename(), table);
                return false;
            }
        }
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to read database schema: {} (sql: {})", e.what(), e.getErrorStr());
        return false;
    }
    return true;
}

// Returns false both at the end of the rows and when a step fails, so a loop over it stops in
// either case and keeps what it has read. Only the log tells the two apart. Code that must know
// the difference calls stmt.executeStep itself, as ReadIntPragma does.
bool OldVersionDb::ExecStep(SQLite::Statement& stmt)
{
    try {
        return stmt.executeStep();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("SQL '{}' stmt step failed: {} (sql: {})", stmt.getExpandedSQL(), e.what(), e.getErrorStr());
        return false;
    }
}

// Gives 0 for an empty table and for a failed query alike; what is used only in the log message.
int32_t OldVersionDb::Count(const std::string& sql, const char* what)
{
    try {
        SQLite::Statement stmt(*db_, sql);
        if (!ExecStep(stmt)) return 0;
        return stmt.getColumn(0).getInt();
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select {} count: {} (sql: {})", what, e.what(), e.getErrorStr());
        return 0;
    }
}

namespace {

// Runs one statement and collects its rows through read. Errors take two ways: a statement that
// cannot be prepared, or a column that is not found, throws to the caller's handler, while a
// failed step is logged by ExecStep and ends the list. It is a free function, so it is handed the
// database and needs ExecStep to be accessible from outside the class.
template <typename Row, typename Reader>
std::vector<Row> ReadRows(OldVersionDb& self, SQLite::Database& db, const std::string& sql, Reader read)
{
    std::vector<Row> rows;
    SQLite::Statement stmt(db, sql);
    while (self.ExecStep(stmt)) rows.push_back(read(stmt));
    return rows;
}

} // namespace

std::vector<OldFolderRow> OldVersionDb::GetFolders()
{
    try {
        return ReadRows<OldFolderRow>(*this, *db_, SelectAll(kFolderTable) + ";", ReadFolder);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select folders: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
}

int32_t OldVersionDb::GetLettersCount()
{
    return Count(SelectCount(kLetterTable) + ";", "letters");
}

std::vector<OldLetterRow> OldVersionDb::GetLetters(const LettersPack& pack)
{
    try {
        return ReadRows<OldLetterRow>(*this, *db_, WithPage(SelectAll(kLetterTable), pack), ReadLetter);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select letters: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
}

int32_t OldVersionDb::GetAttachmentsCount()
{
    return Count(SelectCount(kAttachmentTable) + ";", "attachments");
}

std::vector<OldAttachmentRow> OldVersionDb::GetAttachmentsByLetterId(uint32_t letterId)
{
    try {
        return ReadRows<OldAttachmentRow>(*this, *db_, WithParent(SelectAll(kAttachmentTable), letterId),
                                          ReadAttachment);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select attachments: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
}

std::vector<OldAttachmentRow> OldVersionDb::GetAttachments(const LettersPack& pack)
{
    try {
        return ReadRows<OldAttachmentRow>(*this, *db_, WithPage(SelectAll(kAttachmentTable), pack), ReadAttachment);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select attachments: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
}

// Scans the whole attachment table once and pairs the letter id of each matching row with its
// rowid, which GetAttachmentsByRowIds can take later. An empty list means that no row has the
// name; nullopt means that the scan failed, and then the pairs found so far are dropped.
std::optional<std::vector<std::pair<uint32_t, int64_t>>>
OldVersionDb::GetAttachmentRowIdsNamed(const std::string& fileName)
{
    // The name is compared as the rows are read, the way the stages compare it.
    try {
        std::vector<std::pair<uint32_t, int64_t>> rows;
        SQLite::Statement stmt(*db_, fmt::format("SELECT PARENT_ID, FILE_NAME, rowid FROM {};", kAttachmentTable));
        while (stmt.executeStep()) {
            if (Text(stmt, "FILE_NAME") == fileName) {
                // The rowid is read by position, because SQLite may name that result column after
                // the table's integer primary key.
                rows.emplace_back(U32(stmt, "PARENT_ID"), stmt.getColumn(2).getInt64());
            }
        }
        return rows;
    } catch (const SQLite::Exception& e) {
        LOG_INFO("Attachment rows named '{}' not read ahead: {}", fileName, e.what());
        return std::nullopt;
    }
}

// Fetches rows in batches, one statement for each. Rows come in SQLite's order and not in that of
// rowIds, unknown ids give nothing, and an id repeated within a batch gives one row, so match
// results by their fields and not by position. After an error, the rows read so far are still
// returned.
std::vector<OldAttachmentRow> OldVersionDb::GetAttachmentsByRowIds(const std::vector<int64_t>& rowIds)
{
    // SQLite limits the bound parameters of one statement, so long lists are split: 1200 ids run
    // as 500, 500 and 200.
    constexpr size_t kIdsPerStatement = 500;
    std::vector<OldAttachmentRow> rows;
    try {
        for (size_t first = 0; first < rowIds.size(); first += kIdsPerStatement) {
            const size_t n = std::min(kIdsPerStatement, rowIds.size() - first);
            std::string marks;
            // Three ids give ?, ?, ? between the brackets.
            for (size_t i = 0; i < n; ++i) marks += i == 0 ? "?" : ", ?";
            SQLite::Statement stmt(*db_, fmt::format("{} WHERE rowid IN ( {} );", SelectAll(kAttachmentTable), marks));
            // Parameters are numbered from 1, while first + i counts from 0.
            for (size_t i = 0; i < n; ++i) stmt.bind(static_cast<int>(i + 1), static_cast<int64_t>(rowIds[first + i]));
            while (stmt.executeStep()) rows.push_back(ReadAttachment(stmt));
        }
    } catch (const SQLite::Exception& e) {
        LOG_INFO("Attachment rows not read ahead: {}", e.what());
    }
    return rows;
}

int32_t OldVersionDb::GetEnvelopesCount()
{
    return Count(SelectCount(kEnvelopeTable) + ";", "envelopes");
}

std::vector<OldEnvelopeRow> OldVersionDb::GetEnvelopes(uint32_t letterId)
{
    try {
        return ReadRows<OldEnvelopeRow>(*this, *db_, WithParent(SelectAll(kEnvelopeTable), letterId), ReadEnvelope);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select envelopes: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
}

std::vector<OldEnvelopeRow> OldVersionDb::GetEnvelopes(const LettersPack& pack)
{
    try {
        return ReadRows<OldEnvelopeRow>(*this, *db_, WithPage(SelectAll(kEnvelopeTable), pack), ReadEnvelope);
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select envelopes: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
}

// Joins two sources: envelope rows, one for each pair of IDWS and IDWG, and then letter rows, one
// for each IDWG. Each part is sorted by name, but the joined list is not. The parts are not
// compared with each other, so one IDWG may occur in both and the caller has to expect repeats. An
// exception in the second query drops the first one's rows too.
std::vector<OldContactRow> OldVersionDb::GetContacts()
{
    try {
        auto rows = ReadRows<OldContactRow>(
            *this, *db_, GroupedSelect("IDWS, IDWG, WSNAME", kEnvelopeTable, "IDWS, IDWG", "WSNAME"),
            [](SQLite::Statement& stmt) {
                return OldContactRow{Text(stmt, "IDWS"), Text(stmt, "IDWG"), Text(stmt, "WSNAME")};
            });
        auto documentRows = ReadRows<OldContactRow>(
            *this, *db_, GroupedSelect("IDWG, WS_NAME", kLetterTable, "IDWG", "WS_NAME"), [](SQLite::Statement& stmt) {
                // Letters have no IDWS column to read here, so the first field stays empty, and
                // their name column is WS_NAME where the envelopes have WSNAME.
                return OldContactRow{std::string(), Text(stmt, "IDWG"), Text(stmt, "WS_NAME")};
            });
        rows.insert(rows.end(), std::make_move_iterator(documentRows.begin()),
                    std::make_move_iterator(documentRows.end()));
        return rows;
    } catch (const SQLite::Exception& e) {
        LOG_ERROR("Failed to select contacts: {} (sql: {})", e.what(), e.getErrorStr());
        return {};
    }
}

} // namespace cv
