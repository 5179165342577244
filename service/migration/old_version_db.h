#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/letters_filter.h"

namespace SQLite {
class Database;
class Statement;
} // namespace SQLite

namespace cv {

// Rows of the old edition's "ms4.db", field by field as the file holds them.
struct OldFolderRow {
    int32_t id = 0;
    std::string name;
    int32_t type = 0;
    int32_t parent_id = 0;
};

struct OldLetterRow {
    uint32_t id = 0;
    uint32_t reg_number = 0;
    std::string reg_number_string;
    int64_t creation_time = 0;
    uint32_t parent_id = 0;
    std::string name;
    std::string idwg;
    std::string ws_name;
    uint32_t flag = 0;
};

struct OldAttachmentRow {
    uint32_t id = 0;
    uint32_t parent_id = 0;
    int64_t create_time = 0;
    uint64_t size = 0;
    std::string relative_internal_path;
    std::string file_name;
};

struct OldEnvelopeRow {
    uint32_t id = 0;
    uint32_t parent_id = 0;
    std::string trans_env_file_name;
    int64_t pack_time = 0;
    std::string idws;
    std::string idwg;
    std::string wsname;
};

struct OldContactRow {
    std::string idws;
    std::string idwg;
    std::string name;
};

// Read-only access to the old edition's database. Failures are logged and
// become empty or zero results; nothing is thrown out of it.
class OldVersionDb {
public:
    OldVersionDb();
    ~OldVersionDb();
    OldVersionDb(const OldVersionDb&) = delete;
    OldVersionDb& operator=(const OldVersionDb&) = delete;

    bool Open(const std::string& path);
    std::string GetPath() const;

    int32_t GetIntPragma(const std::string& name);
    bool ExecStep(SQLite::Statement& stmt);

    std::vector<OldFolderRow> GetFolders();

    int32_t GetLettersCount();
    std::vector<OldLetterRow> GetLetters(const LettersPack& pack);

    int32_t GetAttachmentsCount();
    std::vector<OldAttachmentRow> GetAttachmentsByLetterId(uint32_t letterId);
    std::vector<OldAttachmentRow> GetAttachments(const LettersPack& pack);
    // (PARENT_ID, rowid) of every attachment row whose file name is `fileName`; nothing when
    // the table can not be read whole.
    std::optional<std::vector<std::pair<uint32_t, int64_t>>> GetAttachmentRowIdsNamed(const std::string& fileName);
    std::vector<OldAttachmentRow> GetAttachmentsByRowIds(const std::vector<int64_t>& rowIds);

    int32_t GetEnvelopesCount();
    std::vector<OldEnvelopeRow> GetEnvelopes(uint32_t letterId);
    std::vector<OldEnvelopeRow> GetEnvelopes(const LettersPack& pack);

    std::vector<OldContactRow> GetContacts();

    // Tables that a usable old database must hold.
    static const std::vector<std::string>& RequiredTables();

private:
    std::optional<int32_t> ReadIntPragma(const std::string& name);
    bool HasRequiredTables();
    int32_t Count(const std::string& table, const char* what);

    std::unique_ptr<SQLite::Database> db_;
};

} // namespace cv
