// The mail store on a file system that runs full: what a save answered OK must be in the file,
// also when saves failed before it for lack of space.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "db_storage_test_util.h"

namespace storetest {
namespace {

// A tmpfs of the given size on a fresh directory, mounted in a mount namespace of this thread's
// own (so nothing outside the process sees it, and it goes with the process).
class SmallFileSystem {
public:
    explicit SmallFileSystem(size_t bytes)
    {
        if (::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("making mounts private: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", dir_.str().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            error_ = std::string("mounting tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem()
    {
        if (mounted_) {
            ::umount2(dir_.str().c_str(), MNT_DETACH);
        }
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const { return mounted_; }
    const std::string& Error() const { return error_; }
    fs::path Path() const { return dir_.path(); }

private:
    cvtest::TempDir dir_{"smallfs"};
    bool mounted_ = false;
    std::string error_;
};

TEST(FullDiskTest, EverySaveAnsweredOkIsInTheFileAfterARestart)
{
    cvtest::TestWorkBase();
    const struct {
        std::string situation;
        size_t fileSize;
        size_t textSize;
    } cases[] = {
        {"stored files fill it", 5000, 1000},
        // Over 100000 characters: each body goes to a file of its own.
        {"long letter bodies fill it", 10, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.situation);
        SmallFileSystem small(2 * 1024 * 1024);
        if (!small.Mounted()) {
            GTEST_SKIP() << "no small file system can be mounted here (" << small.Error()
                         << "); the test needs the right to mount a tmpfs in a mount namespace";
        }
        const fs::path work = small.Path() / "work";
        cvtest::TempDir sources("fullsrc");
        // Space that is given back once the file system is full.
        const fs::path ballast = small.Path() / "ballast";
        cvtest::WriteFile(ballast, std::string(512 * 1024, 'b'));

        // What was answered OK: letters by id with their subjects, attachments with their contents.
        std::map<uint32_t, std::string> letters;
        std::map<uint32_t, std::string> files;
        size_t failures = 0;
        auto saveOne = [&](cv::Storage& store, int n, size_t fileSize, size_t textSize) {
            std::vector<uint32_t> ids;
            for (int f = 0; f < 2; ++f) {
                const std::string content(fileSize, static_cast<char>('a' + (n + f) % 26));
                const fs::path source = sources.path() / ("file-" + std::to_string(n) + "-" + std::to_string(f));
                cvtest::WriteFile(source, content);
                auto attachment = cv::Attachment::FromFile(source.string(), "file.txt");
                ASSERT_TRUE(attachment);
                if (store.SaveAttachment(attachment, false)) {
                    ids.push_back(attachment->GetId());
                    files[attachment->GetId()] = content;
                } else {
                    ++failures;
                }
            }
            const std::string subject = "Письмо " + std::to_string(n);
            auto letter = std::make_shared<Letter>(LETTER_OUTGOING_DRAFT, kDate + n, std::to_string(n), subject,
                                                   std::string(textSize, static_cast<char>('A' + n % 26)), kSelf);
            letter->SetFolderId(store.GetRootMailFolderId(DRAFTS_FOLDER));
            letter->SetAttachmentIds(ids);
            if (store.SaveLetter(letter, false)) {
                letters[letter->GetId()] = subject;
            } else {
                ++failures;
            }
        };

        auto store = cv::CreateDbStorage(work.string(), nullptr);
        int n = 0;
        // Until the file system is full and saves have failed a good many times.
        for (; n < 2000 && failures < 20; ++n) {
            saveOne(*store, n, c.fileSize, c.textSize);
        }
        ASSERT_GE(failures, 20u) << "the file system never ran full";
        fs::remove(ballast);
        const size_t savedWhenFull = letters.size();
        for (int more = 0; more < 20; ++more, ++n) {
            saveOne(*store, n, 100, 1000);
        }
        EXPECT_GT(letters.size(), savedWhenFull) << "saves work again once there is space";

        // Another connection sees what was answered OK, before the store's connection closes.
        {
            SQLite::Database reader((work / "cv.db").string(), SQLite::OPEN_READONLY);
            EXPECT_EQ(reader.execAndGet("SELECT COUNT(*) FROM letters").getInt64(),
                      static_cast<int64_t>(letters.size()));
        }
        store.reset();
        store = cv::CreateDbStorage(work.string(), nullptr);
        size_t missing = 0;
        for (const auto& [id, subject] : letters) {
            const auto letter = store->GetLetter(id);
            missing += letter && letter->GetSubject() == subject ? 0 : 1;
        }
        EXPECT_EQ(missing, 0u) << "of " << letters.size() << " letters answered OK";
        missing = 0;
        for (const auto& [id, content] : files) {
            missing +=
                store->GetAttachment(id) && cvtest::ReadFile(work / "attachments" / std::to_string(id)) == content ? 0
                                                                                                                   : 1;
        }
        EXPECT_EQ(missing, 0u) << "of " << files.size() << " attachments answered OK";
        store.reset();
        SQLite::Database check((work / "cv.db").string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(check.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
}

} // namespace
} // namespace storetest
