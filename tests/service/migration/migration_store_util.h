#pragma once

// Output stores for the migration tests: a real mail store in a temporary directory and
// hand-made old-edition directories.

#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "migration/migration_manager.h"
#include "migration/old_version_storage.h"
#include "migration_test_util.h"
#include "store/storage.h"

namespace cv::mtest {

inline StoragePtr OpenOutput(const fs::path& dir)
{
    return CreateDbStorage(dir.string(),
                           std::make_shared<EncryptionManager>(std::make_shared<EncryptionProviderFactory>()));
}

// An old-edition directory written by hand: the usual single root with the five predefined
// folders under it, and whatever a test adds.
class OldDir {
public:
    static constexpr int kRoot = 1;
    static constexpr int kInbox = 2;
    static constexpr int kOutbox = 3;
    static constexpr int kDrafts = 6;
    static constexpr int kImport = 7;

    explicit OldDir(const fs::path& dir, bool standardFolders = true) : dir_(dir), writer_((dir / "ms4.db").string())
    {
        if (!standardFolders) return;
        writer_.AddFolder(kRoot, "Хранилище", 1, kRoot);
        writer_.AddFolder(kInbox, "Входящие", 2, kRoot);
        writer_.AddFolder(kOutbox, "Исходящие", 3, kRoot);
        writer_.AddFolder(4, "Удаленные", 4, kRoot);
        writer_.AddFolder(5, "Аудит", 5, kRoot);
        writer_.AddFolder(kDrafts, "Черновики", 6, kRoot);
        writer_.AddFolder(kImport, "Импорт", 11, kRoot);
    }

    test::OldDbWriter& Writer() { return writer_; }

    // An incoming letter from the peer, or with the given old flag.
    void Letter(int64_t id, int64_t folder, const std::string& subject = "Тема", int64_t flag = 0x50,
                uint32_t sender = kPeerNode)
    {
        writer_.AddLetter(id, 0, fmt::format("{}/1", id), 1500000000 + id, folder, test::ToCp1251(subject),
                          fmt::format("{:08X}1", sender), "Узел", flag);
    }

    // A stored file of a letter; `recordedSize` < 0 records the real size.
    void File(int64_t id, int64_t letter, const std::string& name, const std::string& bytes, int64_t recordedSize = -1,
              bool write = true)
    {
        const std::string relative = fmt::format("Files\\{}.dat", id);
        if (write) WriteFile(dir_ / "Files" / fmt::format("{}.dat", id), bytes);
        writer_.AddAttachment(id, letter, 1500000000 + id,
                              recordedSize < 0 ? static_cast<int64_t>(bytes.size()) : recordedSize, relative,
                              test::ToCp1251(name));
    }

    void Receipt(int64_t id, int64_t letter, uint32_t receiver = kPeerNode)
    {
        const std::string node = fmt::format("{:08X}1", receiver);
        writer_.AddRecipient(id, letter, fmt::format("{:08X}.env", id), 1500000100 + id, node, node, "Узел");
    }

private:
    fs::path dir_;
    test::OldDbWriter writer_;
};

// Reads a mail store's database directly.
class StoreFile {
public:
    explicit StoreFile(const fs::path& dir) : path_(dir / "cv.db") {}
    int64_t Int(const std::string& sql) const { return QueryInt(path_, sql); }
    std::string Text(const std::string& sql) const
    {
        SQLite::Database db(path_.string(), SQLite::OPEN_READONLY);
        SQLite::Statement stmt(db, sql);
        return stmt.executeStep() && !stmt.getColumn(0).isNull() ? stmt.getColumn(0).getString() : "<none>";
    }
    int64_t Param(const std::string& key) const
    {
        return Int(fmt::format("SELECT COALESCE((SELECT value FROM params WHERE key = '{}'), -1)", key));
    }
    int64_t Letters() const { return Int("SELECT COUNT(*) FROM letters"); }
    int64_t UserFolders() const { return Int("SELECT COUNT(*) FROM folders WHERE parent_id IS NOT NULL OR type >= 5"); }
    std::string Check() const { return CheckDatabase(path_); }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

} // namespace cv::mtest
