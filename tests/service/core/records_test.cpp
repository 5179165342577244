/*
 * Tests the core's small record types: folders, contacts, attachments, crypt data, the letters
 * filter and the progress counters. Attachment tests that need files make them in a temporary
 * directory that disappears with the test; the other tests work on objects in memory. Tests of
 * refused input check the log as well: they note its length, run the bad cases under their own log
 * name and then look only at the text added since. This depends on the log directory environment,
 * which is registered before main runs the tests.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/attachment.h"
#include "core/contact.h"
#include "core/crypt_data.h"
#include "core/letters_filter.h"
#include "core/mail_folder.h"
#include "core/logger.h"
#include "core/progress.h"
#include "log_test_env.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace corvane_api;

::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new test::LogDirEnvironment);

// Moves on by one character after a hit, so overlapping matches count: "aa" is found twice in
// "aaa". An empty part would match at every position, so callers should pass some text.
size_t CountOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) {
        ++count;
    }
    return count;
}

// Owns one directory and deletes it with all its contents at the end of the scope. A copy would
// delete the same directory, so the object should be passed by reference.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and not
        // a literal.
        std::string pattern = (fs::temp_directory_path() / "records_test_XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& Path() const { return path_; }
    fs::path Write(const std::string& name, const std::string& content) const
    {
        fs::path p = path_ / name;
        // The temporary stream closes at the end of this statement, so the content is written out
        // before the path is returned and its size can be checked.
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    fs::path path_;
};

TEST(MailFolderRecord, TreeIsBuiltFromTheTop)
{
    auto root = std::make_shared<MailFolder>(1, USER_DEFINED_FOLDER, "Проекты");
    // Ids and names are added in descending order, so the checks show that children keep the order
    // of insertion and are not sorted.
    root->AddChild(std::make_shared<MailFolder>(3, USER_DEFINED_FOLDER, "b"));
    root->AddChild(std::make_shared<MailFolder>(2, USER_DEFINED_FOLDER, "a"));
    ASSERT_EQ(root->GetChildren().size(), 2u);
    EXPECT_EQ(root->GetChildren()[0]->GetId(), 3u);
    EXPECT_EQ(root->GetChildren()[1]->GetName(), "a");
    EXPECT_EQ(root->GetName(), "Проекты");

    // The shorter constructors leave the name empty.
    MailFolder parent(9, TRASH_FOLDER);
    EXPECT_EQ(parent.GetType(), TRASH_FOLDER);
    EXPECT_TRUE(parent.GetName().empty());
    EXPECT_TRUE(MailFolder(4).GetChildren().empty());
}

TEST(ContactRecord, InequalityComparesEveryField)
{
    // Leaves out the removed flag; the first case passes false and must still be equal, which
    // fixes the default.
    const Contact base(0x0A0B0C0D, "node");
    struct Case {
        const char* name;
        Contact other;
        bool unequal;
    };
    // After the first case, each one differs from base in a single field, so a field left out of
    // the comparison shows up by name. "Node" against "node" also fixes that names are
    // case-sensitive.
    const Case cases[] = {
        {"same", Contact(0x0A0B0C0D, "node", false), false},
        {"removed only", Contact(0x0A0B0C0D, "node", true), true},
        {"name", Contact(0x0A0B0C0D, "Node"), true},
        {"id", Contact(0x0A0B0C0E, "node"), true},
    };
    for (const auto& c : cases) {
        // Tried in both directions, because the operator must give the same answer whichever
        // contact stands on the left.
        EXPECT_EQ(base != c.other, c.unequal) << c.name;
        EXPECT_EQ(c.other != base, c.unequal) << c.name;
    }
    Contact changed = base;
    changed.SetRemoved(true);
    EXPECT_TRUE(changed.IsRemoved());
    EXPECT_NE(changed, base);
}

TEST(AttachmentRecord, FromFileTakesDateAndSizeOfTheFile)
{
    TempDir dir;
    const fs::path file = dir.Write("report.pdf", "12345");
    struct stat st {};
    // Asks the file system itself for the modification time, so the expected date does not depend
    // on the code being tested.
    ASSERT_EQ(::stat(file.c_str(), &st), 0);

    auto attachment = Attachment::FromFile(file.string());
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->GetName(), "report.pdf");
    EXPECT_EQ(attachment->GetPath(), file.string());
    EXPECT_EQ(attachment->GetSize(), 5u);
    EXPECT_EQ(attachment->GetDate(), static_cast<int64_t>(st.st_mtime));
    // A new attachment belongs to no letter yet: its ids are 0 until the setters change them.
    EXPECT_EQ(attachment->GetId(), 0u);
    EXPECT_EQ(attachment->GetLetterId(), 0u);
    EXPECT_EQ(attachment->GetFlags(), 0u);
    EXPECT_FALSE(attachment->IsEncrypted());

    // A name given by the caller replaces the one taken from the path.
    auto named = Attachment::FromFile(file.string(), "Отчёт.pdf");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->GetName(), "Отчёт.pdf");
}

TEST(AttachmentRecord, FromFileFollowsSymbolicLinksButKeepsTheLinkPath)
{
    TempDir dir;
    const fs::path target = dir.Write("target.bin", "abc");
    const fs::path link = dir.Path() / "link.bin";
    fs::create_symlink(target, link);
    auto attachment = Attachment::FromFile(link.string());
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->GetPath(), link.string());
    EXPECT_EQ(attachment->GetName(), "link.bin");
    // Three bytes is the content of the target. The size of the link itself would be the length of
    // the path it holds.
    EXPECT_EQ(attachment->GetSize(), 3u);
}

TEST(AttachmentRecord, FromFileRefusesWhatIsNotARegularFile)
{
    TempDir dir;
    fs::create_symlink(dir.Path() / "missing", dir.Path() / "dangling");
    // Covers a directory, a missing file, a link to nothing, a device and an empty path. The
    // device exists and can be opened, so a check for existence alone would let it through.
    const fs::path cases[] = {dir.Path(), dir.Path() / "missing", dir.Path() / "dangling", "/dev/null", ""};
    // The log may already hold text under this name, so only what is added after this point is
    // counted.
    const size_t logBefore = test::ReadLog("records_from_file").size();
    {
        LogNameScope scope("records_from_file");
        for (const auto& path : cases) {
            EXPECT_FALSE(Attachment::FromFile(path.string())) << path;
        }
    }
    const std::string log = test::ReadLog("records_from_file").substr(logBefore);
    EXPECT_EQ(CountOf(log, "[ERROR] attachment.cpp:"), std::size(cases));
    for (const auto& path : cases) {
        // The quotes keep one path from matching inside another: the directory is the beginning of
        // the missing and dangling paths, and without them it would be counted three times.
        EXPECT_EQ(CountOf(log, "'" + path.string() + "' doesn't exist or is not regular file\n"), 1u) << path;
    }
}

TEST(AttachmentRecord, FlagsAndSetters)
{
    CryptData cryptData;
    (*cryptData.GetData().mutable_data())[ENCRYPTED_ATTACHMENT] = "x";
    Attachment attachment(3, "a.txt", "/p/a.txt", 10, 20, 4, AttachmentFlags::Encrypted, cryptData);
    EXPECT_TRUE(attachment.IsEncrypted());
    // The encrypted flag is bit 1, so adding 4 gives 1 | 4 = 5, and removing the flag leaves 4.
    // Other bits must survive both calls.
    attachment.AddFlags(4);
    EXPECT_EQ(attachment.GetFlags(), 5u);
    attachment.RemoveFlags(AttachmentFlags::Encrypted);
    EXPECT_FALSE(attachment.IsEncrypted());
    EXPECT_EQ(attachment.GetFlags(), 4u);
    attachment.SetCryptData(CryptData());
    EXPECT_TRUE(attachment.GetCryptData().GetData().data().empty());
    attachment.SetLetterId(8);
    attachment.SetId(9);
    attachment.SetPath("");
    EXPECT_EQ(attachment.GetLetterId(), 8u);
    EXPECT_EQ(attachment.GetId(), 9u);
    EXPECT_TRUE(attachment.GetPath().empty());
}

TEST(CryptDataRecord, EmptyCryptDataIsZeroBytesBothWays)
{
    EXPECT_TRUE(CryptData().ToArray().empty());
    // In protobuf a message with only default values takes no bytes, so empty input is valid and
    // gives an object rather than a failure.
    auto parsed = CryptData::FromArray({});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->GetVersion(), ENCRYPTION_VERSION_0);
    EXPECT_TRUE(parsed->GetData().data().empty());
}

TEST(CryptDataRecord, RoundTripKeepsVersionAndEveryPart)
{
    CryptData cryptData;
    cryptData.GetData().set_version(ENCRYPTION_VERSION_1);
    auto& parts = *cryptData.GetData().mutable_data();
    // The length is given because the first byte is zero; a string made from the bare literal
    // would be empty. Encrypted parts are binary, so zero and high bytes have to survive.
    parts[ENCRYPTED_LETTER_BODY] = std::string("\0\1\2\xff", 4);
    parts[ENCRYPTED_ATTACHMENT] = "attachment";

    const ByteVector bytes = cryptData.ToArray();
    EXPECT_EQ(bytes.size(), cryptData.GetData().ByteSizeLong());
    auto parsed = CryptData::FromArray(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->GetVersion(), ENCRYPTION_VERSION_1);
    ASSERT_EQ(parsed->GetData().data().size(), 2u);
    EXPECT_EQ(parsed->GetData().data().at(ENCRYPTED_LETTER_BODY), std::string("\0\1\2\xff", 4));
    EXPECT_EQ(parsed->GetData().data().at(ENCRYPTED_ATTACHMENT), "attachment");

    // A copy is independent of its source.
    CryptData copy = *parsed;
    (*copy.GetData().mutable_data())[ENCRYPTED_ATTACHMENT] = "changed";
    // The change went to the copy, so the parsed object must still hold its own text.
    EXPECT_EQ(parsed->GetData().data().at(ENCRYPTED_ATTACHMENT), "attachment");
}

TEST(CryptDataRecord, FromArrayRefusesBrokenBytes)
{
    // In the second input 0x12 opens field 2 as a block and 0x05 announces five bytes, but only
    // one follows. The last one goes past the ten bytes that a varint may take.
    const ByteVector cases[] = {
        {0xff},                                                                   // field 31 with an invalid wire type
        {0x12, 0x05, 0x08},                                                       // map entry longer than the input
        {0x08},                                                                   // varint cut short
        {0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, // varint of 11 bytes
    };
    const size_t logBefore = test::ReadLog("records_crypt_data").size();
    {
        LogNameScope scope("records_crypt_data");
        for (const auto& bytes : cases) {
            EXPECT_FALSE(CryptData::FromArray(bytes)) << bytes.size() << " bytes";
        }
    }
    const std::string log = test::ReadLog("records_crypt_data").substr(logBefore);
    EXPECT_EQ(CountOf(log, "[ERROR] crypt_data.cpp:"), std::size(cases));
    // Together with the count above, this shows one error for each refused input and no other
    // error from the same source.
    EXPECT_EQ(CountOf(log, "FromArray: Failed to parse crypt data from array\n"), std::size(cases));
}

TEST(LettersFilterRecord, EveryFieldTakesPartInEquality)
{
    // Filled by position, so the values must follow the order of the struct's fields. A field
    // added there needs a case below, or its absence from the comparison would go unnoticed.
    const LettersFilter base{
        true, 5, "phrase", SEARCH_BY_SUBJECT, ORDER_BY_SENDER, ORDER_DESCENDING, FILTER_BY_LETTER_UNREAD};
    struct Case {
        const char* name;
        std::function<void(LettersFilter&)> change;
    };
    const Case cases[] = {
        {"cache", [](LettersFilter& f) { f.cache = false; }},
        {"folderId", [](LettersFilter& f) { f.folderId = 6; }},
        {"searchPhrase", [](LettersFilter& f) { f.searchPhrase = "Phrase"; }},
        {"searchBy", [](LettersFilter& f) { f.searchBy = SEARCH_BY_MESSAGE; }},
        {"orderBy", [](LettersFilter& f) { f.orderBy = ORDER_BY_RECEIVER; }},
        {"order", [](LettersFilter& f) { f.order = ORDER_ASCENDING; }},
        {"filterBy", [](LettersFilter& f) { f.filterBy = FILTER_BY_NOT_SET; }},
    };
    EXPECT_TRUE(base == LettersFilter(base));
    for (const auto& c : cases) {
        // Starts from a new copy each time, so exactly one field differs from base.
        LettersFilter other = base;
        c.change(other);
        EXPECT_FALSE(base == other) << c.name;
    }
    EXPECT_TRUE((LettersPack{0, 30}) == (LettersPack{0, 30}));
    // Only the first value differs here; the second is 30 on both sides.
    EXPECT_FALSE((LettersPack{30, 30}) == (LettersPack{0, 30}));
}

TEST(ProgressRecords, MassEncryptionStartsAtOneStepNoneDone)
{
    MassEncryptionProcessInfo info;
    // The total starts at 1 and not at 0, so a share of completed steps can be computed before the
    // real total is known.
    EXPECT_EQ(info.GetTotalSteps(), 1u);
    EXPECT_EQ(info.GetCompletedSteps(), 0u);
    info.SetTotalSteps(500);
    info.SetCompletedSteps(50);
    EXPECT_EQ(info.GetTotalSteps(), 500u);
    EXPECT_EQ(info.GetCompletedSteps(), 50u);
    info.Reset();
    EXPECT_EQ(info.GetTotalSteps(), 1u);
    EXPECT_EQ(info.GetCompletedSteps(), 0u);
}

TEST(ProgressRecords, MigrationStageStartAndReset)
{
    MigrationStageInfo info;
    // A tag of -1 means that no stage has been started.
    EXPECT_EQ(info.GetStageTag(), -1);
    EXPECT_EQ(info.GetTotalSteps(), 1u);
    EXPECT_EQ(info.GetCompletedSteps(), 0u);

    info.StartStage(2);
    info.SetTotalSteps(400);
    info.SetCompletedSteps(200);
    // The second stage must not inherit 200 of 400 from the first, or it would look half done
    // before it began.
    info.StartStage(3);
    EXPECT_EQ(info.GetStageTag(), 3);
    EXPECT_EQ(info.GetTotalSteps(), 1u);
    EXPECT_EQ(info.GetCompletedSteps(), 0u);

    // Gives Reset something to clear, since starting the stage had already put the counters back.
    info.SetCompletedSteps(7);
    info.Reset();
    EXPECT_EQ(info.GetStageTag(), -1);
    EXPECT_EQ(info.GetTotalSteps(), 1u);
    EXPECT_EQ(info.GetCompletedSteps(), 0u);
}

} // namespace
} // namespace cv
