/*
 * Exercises AttachmentFileStore on real files: saving into the store, exporting from it, scratch
 * copies, removal and writing a letter body out as an attachment. The fixture gives each test a
 * fresh base directory with the store in "attachments" and an export target two levels down in
 * "export/inner". A test typically puts a file into the store under its id, runs one operation,
 * then compares content, mode, modification time and whole directory listings, so that a stray
 * file fails it as surely as a missing one. Refusals are checked by return value, by the logged
 * error and by what stays on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include "../core/vpn_test_env.h"
#include "core/encryption_manager.h"
#include "store/attachments_storage.h"

namespace {

using cv::Attachment;
using cv::AttachmentFileStore;
using cvtest::LogTail;
using cvtest::ReadFile;
using cvtest::VpnNetwork;
using cvtest::WriteFile;
namespace fs = std::filesystem;

// A whole second far in the past: a file just written carries the current time, so finding this
// value on it means that the store set the time from the attachment's date.
constexpr int64_t kDate = 1600000000;

int64_t MTime(const fs::path& path)
{
    // Starts zeroed, so a path that can't be examined reads as time 0 and fails the comparison
    // with kDate instead of giving a random value.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mtime;
}

mode_t Mode(const fs::path& path)
{
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits and keeps the permissions together with setuid, setgid and sticky:
    // a regular file with st_mode 0100600 gives 0600, one with 0104755 gives 04755.
    return st.st_mode & 07777;
}

// Names directly inside the directory, subdirectories and dangling links included, without going
// deeper. A missing directory throws, which fails the test.
std::vector<std::string> Listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted to compare equal to
    // literal lists; expected lists must be in sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

class AttachmentStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VpnNetwork::Get().SetState(true, true);
        manager_ = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
        // The store is built before its directory is there; the next statement creates it, and the
        // tests then write into it directly.
        store_ = std::make_unique<AttachmentFileStore>((base_ / "attachments").string(), manager_);
        fs::create_directories(base_ / "attachments");
        fs::create_directories(out_);
    }

    // A stored attachment: its file in the attachments directory under its id.
    Attachment Stored(uint32_t id, const std::string& name, const std::string& content)
    {
        // The attachment returned below has an empty path, so an operation on it has to find this
        // file through the id. A second call with the same id replaces the content, which the
        // table-driven tests use.
        WriteFile(base_ / "attachments" / std::to_string(id), content);
        return Attachment(id, name, "", kDate, content.size(), 1, 0, cv::CryptData());
    }

    // Must stay the first member: the initialiser of out_ reads it, and destruction in reverse
    // order lets the store and the manager go before it.
    cvtest::TempDir base_{"attach"};
    // Two levels below the base, so that a name which climbs out shows up: "../x.txt" would land
    // in "export" and "../../y.txt" in the base directory, and both are listed by the test of such
    // names.
    fs::path out_ = base_ / "export" / "inner";
    std::shared_ptr<cv::EncryptionManager> manager_;
    std::unique_ptr<AttachmentFileStore> store_;
};

TEST_F(AttachmentStoreTest, PathsAreNamedAfterTheId)
{
    EXPECT_EQ(store_->GetPath(), (base_ / "attachments").string());
    EXPECT_EQ(store_->GetAttachmentFilePath(42), (base_ / "attachments" / "42").string());
    std::vector<std::shared_ptr<Attachment>> list{
        std::make_shared<Attachment>(5, "a", "", 0, 0, 1, 0, cv::CryptData()),
        std::make_shared<Attachment>(6, "b", "/elsewhere/b", 0, 0, 1, 0, cv::CryptData()),
        std::make_shared<Attachment>(0, "c", "", 0, 0, 1, 0, cv::CryptData()),
    };
    // Fills in a path just where one is missing and an id exists: 5 gets its store path, 6 keeps
    // the external path it came with, and id 0 stays empty because it names no stored file.
    store_->FillAttachmentPaths(list);
    EXPECT_EQ(list[0]->GetPath(), (base_ / "attachments" / "5").string());
    EXPECT_EQ(list[1]->GetPath(), "/elsewhere/b");
    EXPECT_EQ(list[2]->GetPath(), "");
}

TEST_F(AttachmentStoreTest, SaveMovesOrCopiesIntoTheStore)
{
    for (bool move : {true, false}) {
        SCOPED_TRACE(move ? "move" : "copy");
        // Separate ids keep the passes apart: the copy doesn't meet the file that the move has
        // already stored.
        const uint32_t id = move ? 42 : 43;
        const auto source = base_ / ("source-" + std::to_string(id) + ".pdf");
        WriteFile(source, "the attachment");
        Attachment attachment(id, "report.pdf", source.string(), kDate, 14, 0, 0, cv::CryptData());
        ASSERT_TRUE(store_->SaveAttachment(attachment, move));
        const auto stored = base_ / "attachments" / std::to_string(id);
        // Saving also changes the attachment passed in: its path now points to the stored file, no
        // longer to the source.
        EXPECT_EQ(attachment.GetPath(), stored.string());
        EXPECT_EQ(ReadFile(stored), "the attachment");
        EXPECT_EQ(MTime(stored), kDate);
        EXPECT_EQ(fs::exists(source), !move);
    }
}

TEST_F(AttachmentStoreTest, SaveRefusesWhatIsNotARegularFile)
{
    fs::create_directory(base_ / "a-dir");
    // A path with nothing behind it and a directory: both exist as names a user could give, but
    // neither has file content to store.
    for (const fs::path& source : {base_ / "missing", base_ / "a-dir"}) {
        LogTail log;
        Attachment attachment(50, "x", source.string(), kDate, 0, 0, 0, cv::CryptData());
        EXPECT_FALSE(store_->SaveAttachment(attachment, true));
        // A refused save leaves the attachment as it was, still pointing at its source.
        EXPECT_EQ(attachment.GetPath(), source.string());
        EXPECT_EQ(log.Count("ERROR", "File '" + source.string() + "' doesn't exist or is not regular file: "), 1u);
        EXPECT_FALSE(store_->CheckExternalAttachment(attachment));
    }
    EXPECT_FALSE(fs::exists(base_ / "attachments" / "50"));
    WriteFile(base_ / "ext.txt", "x");
    // The external check goes by the path: id 0, which names no stored file, passes as long as a
    // regular file is there.
    EXPECT_TRUE(store_->CheckExternalAttachment(Attachment(0, "e", (base_ / "ext.txt").string(), 0, 1, 0, 0, {})));
}

TEST_F(AttachmentStoreTest, ExportPicksTheFirstFreeName)
{
    // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (1).gz".
    // A leading dot starts no extension: ".profile" becomes ".profile (1)". Numbers are tried from
    // 1 upwards and the first gap wins: with "b.txt" and "b (2).txt" present the result is "b
    // (1).txt".
    const struct {
        const char* name;
        std::vector<std::string> existing;
        std::string written;
    } cases[] = {
        {"a.txt", {}, "a.txt"},
        {"a.txt", {"a.txt", "a (1).txt"}, "a (2).txt"},
        {"README", {"README"}, "README (1)"},
        {".profile", {".profile"}, ".profile (1)"},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"b.txt", {"b.txt", "b (2).txt"}, "b (1).txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory of its own for each case, as two cases export "a.txt" and a file left by the
        // first would shift the number expected in the second.
        const fs::path dir = base_ / ("names" + std::to_string(n++));
        fs::create_directories(dir);
        for (const auto& e : c.existing) WriteFile(dir / e, "existing " + e);
        const Attachment attachment = Stored(60, c.name, "exported content");
        ASSERT_TRUE(store_->ExportAttachment(attachment, dir.string()));
        EXPECT_EQ(ReadFile(dir / c.written), "exported content");
        EXPECT_EQ(MTime(dir / c.written), kDate);
        for (const auto& e : c.existing) EXPECT_EQ(ReadFile(dir / e), "existing " + e) << "never overwritten";
        // Exactly one file more than before: no temporary or second copy stays beside the export.
        EXPECT_EQ(Listing(dir).size(), c.existing.size() + 1);
    }
}

// Names come with letters from other nodes: whatever they hold, the copy lands directly in the
// directory it was meant for, or nowhere.
TEST_F(AttachmentStoreTest, HostileNamesStayInTheExportDirectory)
{
    // Expected results follow from the last path component: "a/b/../../c.txt" gives "c.txt".
    // Control characters in it turn into '_', so "x\ny.txt" is written as "x_y.txt". When that
    // component is empty, "." or "..", there is no name to write and the export fails. The nul
    // case passes its length, 8, because a plain literal would end at the nul.
    const struct {
        const char* label;
        std::string name;
        std::string written; // empty: the export fails
    } cases[] = {
        {"parent", "../x.txt", "x.txt"},
        {"two parents", "../../y.txt", "y.txt"},
        {"absolute", "/etc/passwd", "passwd"},
        {"up and down", "a/b/../../c.txt", "c.txt"},
        {"newline", "x\ny.txt", "x_y.txt"},
        {"escape", "\x1b[31mred", "_[31mred"},
        {"nul", std::string("nul\0.txt", 8), "nul_.txt"},
        {"empty", "", ""},
        {"dot", ".", ""},
        {"dot dot", "..", ""},
        {"slash", "/", ""},
        {"trailing slash", "dir/", ""},
        {"ends in dot dot", "a/..", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rebuilt for each case, so the listings below show what this name produced and nothing
        // from an earlier one.
        fs::remove_all(base_ / "export");
        fs::create_directories(out_);
        const Attachment attachment = Stored(61, c.name, "payload");
        EXPECT_EQ(store_->ExportAttachment(attachment, out_.string()), !c.written.empty());
        if (c.written.empty()) {
            EXPECT_TRUE(Listing(out_).empty());
        } else {
            EXPECT_EQ(Listing(out_), std::vector<std::string>{c.written});
            EXPECT_EQ(ReadFile(out_ / c.written), "payload");
        }
        EXPECT_EQ(Listing(base_ / "export"), std::vector<std::string>{"inner"}) << "nothing above the directory";
    }
    // Checked once after the loop, since the base directory isn't reset between cases: a file put
    // there by a name with two parents would still be present.
    EXPECT_EQ(Listing(base_.path()), (std::vector<std::string>{"attachments", "export"}));
}

TEST_F(AttachmentStoreTest, ExportNeverFollowsALinkAtTheTarget)
{
    const auto victim = base_ / "victim.txt";
    fs::create_symlink(victim, out_ / "a.txt"); // dangling: writing through it would create the victim
    const Attachment attachment = Stored(62, "a.txt", "payload");
    ASSERT_TRUE(store_->ExportAttachment(attachment, out_.string()));
    // exists() follows links, so this stays false for as long as nothing was written through the
    // link.
    EXPECT_FALSE(fs::exists(victim));
    // The link's own name counts as taken although its target is missing, so the export moves on
    // to the next number. A test for a free name that followed links would take "a.txt" for free.
    EXPECT_EQ(ReadFile(out_ / "a (1).txt"), "payload");
}

TEST_F(AttachmentStoreTest, ExportToFileGoesBesideAnExistingFile)
{
    const auto target = out_ / "saved.doc";
    WriteFile(target, "the user's own file");
    const Attachment attachment = Stored(63, "ignored-name.bin", "attachment bytes");
    // The file name comes from the target path; the name in the attachment plays no part. A taken
    // target is numbered just as in a directory export.
    ASSERT_TRUE(store_->ExportAttachmentToFile(attachment, target.string()));
    EXPECT_EQ(ReadFile(target), "the user's own file");
    EXPECT_EQ(ReadFile(out_ / "saved (1).doc"), "attachment bytes");

    // An external attachment exports its own file.
    WriteFile(base_ / "external.txt", "external bytes");
    const Attachment external(64, "external.txt", (base_ / "external.txt").string(), kDate, 14, 1, 0, {});
    // No file is stored under id 64, so the bytes can come only from the external path. The
    // directory "new" doesn't exist yet, and the export has to create it.
    ASSERT_TRUE(store_->ExportAttachmentToFile(external, (out_ / "new" / "e.txt").string()));
    EXPECT_EQ(ReadFile(out_ / "new" / "e.txt"), "external bytes");
}

TEST_F(AttachmentStoreTest, EncryptedAttachmentExportsDecrypted)
{
    const std::string content = "confidential attachment content";
    const auto stored = base_ / "attachments" / "70";
    WriteFile(stored, content);
    cv::ByteVector crypt;
    // Encrypts the file in place, as the next check proves, and hands back the crypt data that the
    // attachment must carry for a later export to decrypt it.
    ASSERT_EQ(manager_->EncryptAttachment(70, stored.string(), crypt), cv::Success);
    ASSERT_NE(ReadFile(stored), content);
    Attachment attachment(70, "secret.txt", "", kDate, content.size(), 1, 1, *cv::CryptData::FromArray(crypt));
    ASSERT_TRUE(attachment.IsEncrypted());

    ASSERT_TRUE(store_->ExportAttachment(attachment, out_.string()));
    EXPECT_EQ(ReadFile(out_ / "secret.txt"), content);
    EXPECT_NE(ReadFile(stored), content) << "the stored file stays encrypted";
}

TEST_F(AttachmentStoreTest, ExportWhoseDecryptionFailsLeavesNothing)
{
    const auto stored = base_ / "attachments" / "71";
    WriteFile(stored, "some attachment");
    cv::ByteVector crypt;
    ASSERT_EQ(manager_->EncryptAttachment(71, stored.string(), crypt), cv::Success);
    // Crypt data of another file does not decrypt this one.
    const auto other = base_ / "other";
    WriteFile(other, "another");
    cv::ByteVector otherCrypt;
    // Valid crypt data, but made for another file: the export gets as far as decrypting and fails
    // there, not on malformed input.
    ASSERT_EQ(manager_->EncryptAttachment(72, other.string(), otherCrypt), cv::Success);
    Attachment attachment(71, "broken.txt", "", kDate, 15, 1, 1, *cv::CryptData::FromArray(otherCrypt));

    cvtest::EventRecorder events;
    // The lambda holds a reference to the local recorder, so the handler has to be removed under
    // the same key before the test returns. The checks up to that point are EXPECTs, which let the
    // test run on to the removal even when one fails.
    manager_->AddEventHandler(this, [&](void*, cv::EventType type, const unsigned& id) { events.Push(type, id); });
    EXPECT_FALSE(store_->ExportAttachment(attachment, out_.string()));
    EXPECT_FALSE(store_->ExportAttachmentToFile(attachment, (out_ / "to-file.txt").string()));
    EXPECT_TRUE(Listing(out_).empty());
    // One event for each of the two failed exports; the wait allows for events that come in after
    // the calls have returned.
    EXPECT_TRUE(events.WaitFor([](const auto& e) { return e.size() == 2; }));
    manager_->DelEventHandler(this);
    // The event names the attachment being exported, 71, and not 72, the id for which the crypt
    // data was made.
    EXPECT_EQ(events.Events()[0], (std::pair<int, uint32_t>{28, 71}));
}

// A file given as an attachment may carry any mode: the store's copy is private, and what
// an export writes is an ordinary private file, never setuid, setgid or sticky.
TEST_F(AttachmentStoreTest, StoredAndExportedFilesTakeTheirOwnMode)
{
    const mode_t modes[] = {0777, 04755, 02775, 01777, 0644, 0400};
    uint32_t id = 100;
    for (const mode_t mode : modes) {
        for (const bool move : {true, false}) {
            SCOPED_TRACE(fmt::format("source mode {:o}, {}", mode, move ? "moved" : "copied"));
            // The id is raised before use and never reset, so the twelve combinations of mode and
            // move take 101 to 112 and no stored file meets another.
            const auto source = base_ / ("mode-" + std::to_string(++id));
            WriteFile(source, "mode bytes");
            // Set explicitly, because the mode of a newly created file is cut down by the umask.
            ASSERT_EQ(::chmod(source.c_str(), mode), 0);
            // chmod can succeed and still drop the setgid bit, for instance when the file's group
            // isn't one of the caller's; without this check the case would pass without testing
            // anything.
            ASSERT_EQ(Mode(source), mode);
            Attachment attachment(id, "mode.bin", source.string(), kDate, 10, 0, 0, cv::CryptData());
            ASSERT_TRUE(store_->SaveAttachment(attachment, move));
            EXPECT_EQ(Mode(base_ / "attachments" / std::to_string(id)), 0600u);

            // Not created here: the export makes the missing directory itself.
            const fs::path dir = base_ / ("mode-export-" + std::to_string(id));
            ASSERT_TRUE(store_->ExportAttachment(attachment, dir.string()));
            EXPECT_EQ(Mode(dir / "mode.bin"), 0600u);
            ASSERT_TRUE(store_->ExportAttachmentToFile(attachment, (dir / "to-file.bin").string()));
            EXPECT_EQ(Mode(dir / "to-file.bin"), 0600u);
            EXPECT_EQ(ReadFile(dir / "to-file.bin"), "mode bytes");
        }
    }
    // A decrypted export is written through the library: the same mode.
    const auto stored = base_ / "attachments" / "73";
    WriteFile(stored, "sealed bytes");
    // Unusual bits on the stored file itself, set before it is encrypted, must not reach the
    // decrypted copy.
    ASSERT_EQ(::chmod(stored.c_str(), 04777), 0);
    cv::ByteVector crypt;
    ASSERT_EQ(manager_->EncryptAttachment(73, stored.string(), crypt), cv::Success);
    const Attachment sealed(73, "sealed.bin", "", kDate, 12, 1, 1, *cv::CryptData::FromArray(crypt));
    ASSERT_TRUE(store_->ExportAttachment(sealed, out_.string()));
    EXPECT_EQ(ReadFile(out_ / "sealed.bin"), "sealed bytes");
    EXPECT_EQ(Mode(out_ / "sealed.bin"), 0600u);
}

// The service works from "/": a relative target would land wherever that leads.
TEST_F(AttachmentStoreTest, RelativeExportTargetsAreRefused)
{
    const Attachment attachment = Stored(74, "rel.txt", "relative");
    const fs::path cwd = base_ / "cwd";
    fs::create_directories(cwd);
    const fs::path before = fs::current_path();
    // Moves the whole process into an empty directory under the base, so that a relative target,
    // if it were accepted, would write where the listings at the end can see it.
    fs::current_path(cwd);
    // Puts the working directory back on every way out, a failed assertion included. As a local it
    // is destroyed before the fixture, so the process has left the temporary directory by then.
    struct Restore {
        fs::path path;
        ~Restore() { fs::current_path(path); }
    } restore{before};
    const struct {
        bool toFile;
        std::string target;
    } cases[] = {{false, "out"},    {false, ""}, {false, "./"},       {true, "out/rel.txt"},
                 {true, "rel.txt"}, {true, ""},  {true, "../rel.txt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE((c.toFile ? "to file '" : "to directory '") + c.target + "'");
        LogTail log;
        EXPECT_FALSE(c.toFile ? store_->ExportAttachmentToFile(attachment, c.target)
                              : store_->ExportAttachment(attachment, c.target));
        EXPECT_EQ(log.Count("ERROR", "Export target '" + c.target + "' is not an absolute path"), 1u);
    }
    EXPECT_TRUE(Listing(cwd).empty());
    // Covers "../rel.txt", which would land one level above the working directory, next to "cwd".
    EXPECT_EQ(Listing(base_.path()), (std::vector<std::string>{"attachments", "cwd", "export"}));
}

TEST_F(AttachmentStoreTest, TemporaryCopiesStayInTheAttachmentsDirectory)
{
    const Attachment stored = Stored(80, "a.pdf", "stored bytes");
    std::string temp;
    ASSERT_TRUE(store_->CopyToTempFile(stored, temp));
    EXPECT_EQ(temp, (base_ / "attachments" / "converting" / "80.tmp").string());
    EXPECT_EQ(store_->GetScratchPath(), (base_ / "attachments" / "converting").string());
    EXPECT_EQ(ReadFile(temp), "stored bytes");

    fs::create_directories(base_ / "outside");
    WriteFile(base_ / "outside" / "report.pdf", "external bytes");
    const Attachment external(81, "report.pdf", (base_ / "outside" / "report.pdf").string(), kDate, 14, 1, 0, {});
    std::string externalTemp;
    // An external file is copied into the store's scratch directory too; nothing may appear beside
    // the user's original, which the listing of "outside" confirms.
    ASSERT_TRUE(store_->CopyToTempFile(external, externalTemp));
    EXPECT_EQ(fs::path(externalTemp).parent_path(), base_ / "attachments" / "converting");
    EXPECT_EQ(Listing(base_ / "outside"), std::vector<std::string>{"report.pdf"});
    WriteFile(externalTemp, "converted bytes");
    // The replacement goes to wherever the attachment's file is, here the external path, and uses
    // up the scratch file.
    ASSERT_TRUE(store_->ReplaceFromTempFile(external, externalTemp));
    EXPECT_EQ(ReadFile(base_ / "outside" / "report.pdf"), "converted bytes");
    EXPECT_FALSE(fs::exists(externalTemp));
}

TEST_F(AttachmentStoreTest, LeftoverTemporaryCopyMakesTheCopyFail)
{
    const Attachment stored = Stored(82, "a", "new content");
    fs::create_directories(base_ / "attachments" / "converting");
    WriteFile(base_ / "attachments" / "converting" / "82.tmp", "interrupted earlier");
    std::string temp;
    // A scratch file that is already there is not overwritten, so the copy fails and both files
    // keep their content. The path is filled in even so, which lets a caller find the leftover.
    EXPECT_FALSE(store_->CopyToTempFile(stored, temp));
    EXPECT_EQ(temp, (base_ / "attachments" / "converting" / "82.tmp").string()) << "set in any case";
    EXPECT_EQ(ReadFile(temp), "interrupted earlier");
    EXPECT_EQ(ReadFile(base_ / "attachments" / "82"), "new content");

    // Takes the scratch file as it is, whoever wrote it: after a failed copy, a caller that went
    // on to this step would put the older content in place of the current one.
    ASSERT_TRUE(store_->ReplaceFromTempFile(stored, temp));
    EXPECT_EQ(ReadFile(base_ / "attachments" / "82"), "interrupted earlier");
}

TEST_F(AttachmentStoreTest, RemoveTakesOnlyTheStoredFile)
{
    Stored(90, "x", "x");
    EXPECT_TRUE(store_->RemoveAttachmentFile(90));
    EXPECT_FALSE(fs::exists(base_ / "attachments" / "90"));
    EXPECT_TRUE(store_->RemoveAttachmentFile(91)) << "nothing there is no failure";
}

TEST_F(AttachmentStoreTest, LetterBodyBecomesAnAttachmentFile)
{
    const auto dir = base_ / "new-attachments";
    cv::LetterMessage message;
    message.text = "A very long body";
    message.content = cv::MessageTextContent;
    cv::Letter letter(7, 1, corvane_api::LETTER_OUTGOING_DRAFT, kDate, "R-7", "Report", message, 0, {}, 1);
    LogTail log;
    // "Report.txt" becomes the attachment's name and "body7" the file's name on disk; the
    // directory is missing and gets created on the way.
    const auto attachment = store_->ImportLetterToAttachment(dir.string(), "Report.txt", "body7", message, letter);
    ASSERT_NE(attachment, nullptr);
    EXPECT_EQ(log.CountExact("ERROR", "Directory: '" + dir.string() + "' is not exists, creating..."), 1u);
    // The first letter of the expected message is the Cyrillic capital A, U+0410. It looks like
    // the Latin one, but a search for "Add" typed in ASCII would not match.
    EXPECT_EQ(log.CountExact("DEBUG", "\u0410dd an email as an attachment"), 1u);
    EXPECT_EQ(attachment->GetName(), "Report.txt");
    EXPECT_EQ(attachment->GetPath(), (dir / "body7").string());
    EXPECT_EQ(attachment->GetSize(), message.text.size());
    EXPECT_EQ(attachment->GetLetterId(), 7u);
    EXPECT_EQ(attachment->GetFlags(), 0u);
    EXPECT_EQ(ReadFile(dir / "body7"), "A very long body");

    // An encrypted letter writes its data form.
    cv::LetterMessage encrypted;
    // Both forms are filled, with the encrypted flag set on the letter below: the data bytes must
    // be written and the text must stay out of the file.
    encrypted.data = {0x01, 0x00, 0xFE};
    encrypted.text = "plain stays out";
    cv::Letter sealed(8, 1, corvane_api::LETTER_OUTGOING_DRAFT, kDate, "R-8", "", encrypted, corvane_api::Encrypted, {},
                      1);
    const auto sealedAttachment =
        store_->ImportLetterToAttachment(dir.string(), "letter.txt", "body8", encrypted, sealed);
    ASSERT_NE(sealedAttachment, nullptr);
    // The length is given because the second byte is zero, where a string built from the bare
    // literal would end.
    EXPECT_EQ(ReadFile(dir / "body8"), std::string("\x01\x00\xFE", 3));
}

TEST_F(AttachmentStoreTest, LetterBodyImportFailures)
{
    cv::LetterMessage empty;
    cv::Letter letter(9, 1, corvane_api::LETTER_OUTGOING_DRAFT, kDate, "R-9", "S", empty, 0, {}, 1);
    LogTail log;
    // The directory exists here, so the empty message is the reason for the failure; the second
    // call turns this round, with text in the message and no directory.
    EXPECT_EQ(store_->ImportLetterToAttachment((base_ / "attachments").string(), "S.txt", "body9", empty, letter),
              nullptr);
    EXPECT_FALSE(fs::exists(base_ / "attachments" / "body9"));
    EXPECT_EQ(log.CountExact("ERROR", "Message of letter is empty, nothing to add"), 1u);
    cv::LetterMessage text;
    text.text = "body";
    EXPECT_EQ(store_->ImportLetterToAttachment("", "S.txt", "body9", text, letter), nullptr);
    EXPECT_EQ(log.CountExact("ERROR", "Error get path to attachments dir"), 1u);
}

} // namespace
