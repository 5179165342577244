#pragma once

// Writes old-edition storage directories ("ms4.db" and the stored files) for
// tests and benchmarks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace cv::test {

// Windows-1251 bytes of a UTF-8 text (Latin, Cyrillic and the few signs the
// old edition's texts use); other characters become '?'.
std::string ToCp1251(const std::string& utf8);

struct OldDbLayout {
    int userVersion = 0;
    bool folderTable = true;
    bool documentTable = true;
    bool attachmentTable = true;
    bool recipientTable = true;
    // Columns the reader never looks at, as the old edition had them.
    bool extraColumns = true;
};

// Low-level writer of one "ms4.db": values go in exactly as given.
class OldDbWriter {
public:
    OldDbWriter(const std::string& dbPath, const OldDbLayout& layout = {});
    ~OldDbWriter();

    void AddFolder(int64_t id, const std::string& name, int64_t type, int64_t parentId);
    void AddLetter(int64_t id, int64_t regNumber, const std::string& regNumberString, int64_t creationTime,
                   int64_t parentId, const std::string& name, const std::string& idwg, const std::string& wsName,
                   int64_t flag);
    void AddAttachment(int64_t id, int64_t parentId, int64_t createTime, int64_t size,
                       const std::string& relativeInternalPath, const std::string& fileName);
    void AddRecipient(int64_t id, int64_t parentId, const std::string& transEnvFileName, int64_t packTime,
                      const std::string& idws, const std::string& idwg, const std::string& wsName);
    // Any statement, for odd contents (NULLs, texts in integer columns).
    void Exec(const std::string& sql);

    void Begin();
    void Commit();

private:
    std::unique_ptr<SQLite::Database> db_;
};

struct GeneratorOptions {
    std::string directory;
    uint32_t letters = 1000;
    uint32_t seed = 1;
};

// One migrated letter as the migration must leave it in the output store.
struct ExpectedLetter {
    uint32_t oldId = 0;
    int64_t creationTime = 0; // unique per letter: the key to find it again
    uint32_t type = 0;        // LetterType
    uint32_t flags = 0;       // LetterFlags after migration
    std::string folder;       // "#<root type>" or a top-level name, then "/<name>" per level
    std::string sender;       // eight upper-case hex digits, or "self" for drafts
    std::string regNumber;
    std::string subject;
    uint64_t textBytes = 0;                   // UTF-8 bytes of the letter's stored text
    uint64_t textHash = 0;                    // FNV-1a 64 of that text
    std::vector<std::string> attachmentNames; // external attachments, in old row order
    uint32_t receipts = 0;
};

struct ExpectedMigration {
    // Input side, as the old store reads.
    uint64_t inputLetters = 0;
    uint64_t inputAttachments = 0;
    uint64_t inputReceipts = 0;
    uint64_t inputFolders = 0;
    std::vector<uint32_t> inputContactIds; // ascending
    // Migration statistics.
    uint32_t totalLetters = 0;
    uint32_t drafts = 0;
    uint32_t encryptedSkipped = 0;
    uint32_t skippedFromOmittedFolders = 0;
    // Output store contents.
    uint64_t attachments = 0;
    uint64_t receipts = 0;
    uint32_t lettersWithText = 0;
    uint32_t lettersInAttachment = 0;
    uint32_t packedLetters = 0;
    uint32_t emptyBodies = 0;
    uint32_t missingFiles = 0;
    std::vector<std::string> folders; // every output folder path that the migration creates or maps, sorted
    std::vector<ExpectedLetter> sample;
};

// Fixed-seed old-edition directory of `letters` letters with a realistic mix.
// Writes "ms4.db", the stored files and the expected result file; returns the expectation.
ExpectedMigration GenerateOldStorage(const GeneratorOptions& options);

inline constexpr const char* kExpectedFileName = "expected_migration.txt";
void WriteExpected(const ExpectedMigration& expected, const std::string& path);
ExpectedMigration ReadExpected(const std::string& path);

uint64_t Fnv1a64(const std::string& data);

} // namespace cv::test
