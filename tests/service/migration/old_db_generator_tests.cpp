/*
 * Checks the generator of old-edition stores from both ends: what it wrote is read back through
 * the service's OldVersionStorage and compared with the ExpectedMigration it returned, and its
 * expectation files are compared between runs, seeds and the command-line tool. The parameterised
 * suites run over several store sizes and over command lines with their exit statuses. Generation
 * comes first in a test, because the store opened after it reads the files left on disk.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <unordered_set>

#include "core/cp1251.h"
#include "migration/old_version_storage.h"
#include "old_store_test_util.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using test::ExpectedLetter;
using test::ExpectedMigration;
using test::GenerateOldStorage;

class OldDbGeneratorTest : public test::OldStoreTest {
protected:
    void SetUp() override
    {
        OldStoreTest::SetUp();
        SetLogLevel(kLogLevelInfo); // thousands of rows: keep the log short
    }
};

// Binary mode keeps CR LF pairs and Windows-1251 bytes as stored. A file that can not be opened
// gives an empty string, not an error.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Adds the folder itself and, by recursion, everything below it. Called on the type 11 folder it
// yields ids 7 and 11, the two the generator files omitted letters under.
void CollectIds(const MailFolderPtr& folder, std::unordered_set<uint32_t>& ids)
{
    ids.insert(folder->GetId());
    for (const auto& child : folder->GetChildren()) CollectIds(child, ids);
}

// What the old store shows of a generated directory must add up to what the
// generator says a migration of it keeps and skips.
class GeneratedStore : public OldDbGeneratorTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(GeneratedStore, ReadsBackAsTheExpectationSays)
{
    const uint32_t letters = GetParam();
    const ExpectedMigration expected = GenerateOldStorage({Dir(), letters, 11});
    OldVersionStorage store(Dir());

    ASSERT_EQ(store.GetLettersCount(), letters);
    EXPECT_EQ(expected.inputLetters, letters);
    EXPECT_EQ(store.GetAttachmentsCount(), expected.inputAttachments);
    EXPECT_EQ(store.GetReceiptsCount(), expected.inputReceipts);

    // The old folder tree: one root of kind 1 over the predefined kinds and the import folder.
    const auto roots = store.GetMailFolders();
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_EQ(static_cast<int>(roots[0]->GetType()), 1);
    std::multiset<int> topKinds;
    std::unordered_set<uint32_t> allFolders;
    std::unordered_set<uint32_t> skippedFolders;
    CollectIds(roots[0], allFolders);
    for (const auto& f : roots[0]->GetChildren()) {
        topKinds.insert(static_cast<int>(f->GetType()));
        if (static_cast<int>(f->GetType()) == 11) CollectIds(f, skippedFolders);
    }
    // A multiset, so a kind that turned up twice would fail too. Type 0 is here once, for folder
    // 10; the other type 0 folders sit deeper.
    EXPECT_EQ(topKinds, (std::multiset<int>{0, 2, 3, 4, 5, 6, 11}));
    EXPECT_EQ(allFolders.size(), expected.inputFolders);

    // Letters, page by page, sorted into what the migration does with them.
    uint32_t encrypted = 0, omitted = 0, drafts = 0, migrated = 0;
    // Keyed by creation time, which the generator keeps unique by giving each letter its own hour;
    // the sample below is looked up by it.
    std::map<int64_t, LetterPtr> byTime;
    // The last page may be shorter: 700 letters give eleven pages, the last starting at 640 with
    // 60 letters. With no letters the loop does not run.
    for (uint64_t start = 0; start < letters; start += 64) {
        const auto page = store.GetLetters(std::make_shared<LettersFilter>(), {start, 64});
        ASSERT_EQ(page.size(), std::min<uint64_t>(64, letters - start));
        for (const auto& l : page) {
            ASSERT_TRUE(allFolders.count(l->GetFolderId())) << "letter in no folder: " << l->GetId();
            ASSERT_TRUE(byTime.emplace(l->GetCreationDate(), l).second) << "creation times must be unique";
            // Encryption is asked first, as in the generator's own count, and a letter lands in
            // one group only, so the three sums add up to the letter count.
            if (l->IsEncrypted()) {
                ++encrypted;
            } else if (skippedFolders.count(l->GetFolderId())) {
                ++omitted;
            } else {
                ++migrated;
                if (l->IsDraft()) ++drafts;
            }
        }
    }
    EXPECT_EQ(encrypted, expected.encryptedSkipped);
    EXPECT_EQ(omitted, expected.skippedFromOmittedFolders);
    EXPECT_EQ(drafts, expected.drafts);
    EXPECT_EQ(migrated, expected.totalLetters);
    // The first nine letters are of forced kinds, one of each, so from nine on none of these
    // groups can be empty.
    if (letters >= 9) {
        EXPECT_GT(encrypted, 0u);
        EXPECT_GT(omitted, 0u);
        EXPECT_GT(drafts, 0u);
    }

    std::vector<uint32_t> contactIds;
    for (const auto& c : store.GetContacts()) contactIds.push_back(c->GetId());
    // The expected ids come out of a std::set in ascending order, so the store's need sorting
    // before the comparison.
    std::sort(contactIds.begin(), contactIds.end());
    EXPECT_EQ(contactIds, expected.inputContactIds);

    // The sample: header fields, bodies and the attachments and receipts that are taken over.
    for (const ExpectedLetter& e : expected.sample) {
        SCOPED_TRACE("letter " + std::to_string(e.oldId));
        const auto it = byTime.find(e.creationTime);
        ASSERT_NE(it, byTime.end());
        const Letter& l = *it->second;
        EXPECT_EQ(l.GetId(), e.oldId);
        EXPECT_EQ(static_cast<uint32_t>(l.GetType()), e.type);
        EXPECT_EQ(l.GetRegNumber(), e.regNumber);
        EXPECT_EQ(l.GetSubject(), e.subject);
        // e.flags records what the migration does with the body, so a letter still in the old
        // store is expected to have none.
        EXPECT_EQ(l.GetFlags(), 0u);
        if (e.sender == "self") {
            EXPECT_EQ(l.GetSenderId(), 0u);
        } else {
            EXPECT_EQ(fmt::format("{:08X}", l.GetSenderId()), e.sender);
        }
        EXPECT_EQ(store.GetReceipts(e.oldId).size(), e.receipts);

        // Counts what should remain as attachments: files present on disk other than the body,
        // plus the body when it is too long for a text.
        size_t kept = 0;
        for (const auto& a : store.GetAttachmentsByLetterId(e.oldId, true)) {
            ASSERT_EQ(a->GetPath().rfind(Dir() + "/Files/", 0), 0u) << a->GetPath();
            if (!fs::exists(a->GetPath())) continue;
            EXPECT_EQ(fs::file_size(a->GetPath()), a->GetSize());
            if (a->GetName() != "blank.txt") {
                ++kept;
                continue;
            }
            // The expected size and hash are those of the UTF-8 text, so the file is converted
            // first. A packed or empty body has textBytes 0 and is not compared.
            const std::string text = Cp1251ToUtf8(ReadFile(a->GetPath()));
            if (e.flags & 1) {
                ++kept; // too long: it stays a file
                EXPECT_GT(text.size(), 100000u);
            } else if (e.textBytes) {
                EXPECT_EQ(text.size(), e.textBytes);
                EXPECT_EQ(test::Fnv1a64(text), e.textHash);
            }
        }
        EXPECT_EQ(kept, e.attachmentNames.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, GeneratedStore, ::testing::Values(0u, 1u, 9u, 40u, 700u));

TEST_F(OldDbGeneratorTest, SmallStoresStillHoldEveryKindOfBody)
{
    const auto expected = GenerateOldStorage({Dir(), 9, 3});
    // Letters 7 and 8 are the encrypted and the omitted one; the seven forced bodies fall on the
    // other seven, hence the counts of one. Missing files may exceed one because other attachments
    // can lack their file as well.
    EXPECT_EQ(expected.totalLetters, 7u);
    EXPECT_EQ(expected.encryptedSkipped, 1u);
    EXPECT_EQ(expected.skippedFromOmittedFolders, 1u);
    EXPECT_GE(expected.lettersWithText, 2u); // a short one and one of exactly 100000 bytes
    EXPECT_EQ(expected.lettersInAttachment, 1u);
    EXPECT_EQ(expected.packedLetters, 1u);
    EXPECT_EQ(expected.emptyBodies, 1u);
    EXPECT_GE(expected.missingFiles, 1u);
    const auto nearLimit = std::find_if(expected.sample.begin(), expected.sample.end(),
                                        [](const ExpectedLetter& l) { return l.textBytes == 100000; });
    EXPECT_NE(nearLimit, expected.sample.end());
}

TEST_F(OldDbGeneratorTest, SameSeedSameStoreOtherSeedOtherStore)
{
    const fs::path a = dir_ / "a", b = dir_ / "b", c = dir_ / "c";
    GenerateOldStorage({a.string(), 120, 5});
    GenerateOldStorage({b.string(), 120, 5});
    GenerateOldStorage({c.string(), 120, 6});
    const std::string expectedA = ReadFile(a / test::kExpectedFileName);
    // Guards the equality below, which two unreadable files would also satisfy.
    EXPECT_FALSE(expectedA.empty());
    EXPECT_EQ(expectedA, ReadFile(b / test::kExpectedFileName));
    EXPECT_NE(expectedA, ReadFile(c / test::kExpectedFileName));
    for (const fs::path& file : fs::recursive_directory_iterator(a / "Files")) {
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(ReadFile(file), ReadFile(b / fs::relative(file, a))) << file;
        }
    }
}

TEST_F(OldDbGeneratorTest, ExpectationFileReadsBackWhole)
{
    const auto written = GenerateOldStorage({Dir(), 60, 9});
    const auto read = test::ReadExpected((dir_ / test::kExpectedFileName).string());
    std::ostringstream again;
    const fs::path copy = dir_ / "copy.txt";
    test::WriteExpected(read, copy.string());
    // Equal bytes after a second writing show that reading lost nothing the format holds; the
    // comparisons below tie the file to the structure in memory.
    EXPECT_EQ(ReadFile(copy), ReadFile(dir_ / test::kExpectedFileName));
    EXPECT_EQ(read.totalLetters, written.totalLetters);
    EXPECT_EQ(read.sample.size(), written.sample.size());
    EXPECT_EQ(read.folders, written.folders);
    ASSERT_FALSE(read.sample.empty());
    EXPECT_EQ(read.sample[0].attachmentNames, written.sample[0].attachmentNames);
}

TEST_F(OldDbGeneratorTest, OwnCodePageAgreesWithTheService)
{
    // The writer has its own code table, so two separate implementations must agree here, also on
    // characters outside the run from А to я, such as №, « and Ё.
    const std::string text = "Отчёт №5 «Ёлкин» — итоги, план; VPN node 2026 ъЪ ё";
    EXPECT_EQ(test::ToCp1251(text), Utf8ToCp1251(text, true));
    EXPECT_EQ(Cp1251ToUtf8(test::ToCp1251(text)), text);
}

// One run of the tool: DIR in the arguments is replaced by an output directory, and the name
// becomes the test's suffix.
struct ToolCase {
    const char* name;
    std::string arguments;
    int status;
};

class GeneratorTool : public OldDbGeneratorTest, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(GeneratorTool, ExitsWithItsStatus)
{
    const std::string command = std::string(OLD_DB_GENERATOR_PATH) + " " + GetParam().arguments + " >/dev/null 2>&1";
    const std::string withDir = std::regex_replace(command, std::regex("DIR"), (dir_ / "out").string());
    const int raw = std::system(withDir.c_str());
    // std::system returns a wait status, which holds an exit code only when the process ended by
    // exiting.
    ASSERT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), GetParam().status);
}

// The last case fails inside generation, as nothing can be created under /dev/null; the statuses
// of 1 come from the argument loop.
INSTANTIATE_TEST_SUITE_P(Cases, GeneratorTool,
                         ::testing::Values(ToolCase{"NoArguments", "", 1}, ToolCase{"UnknownOption", "DIR --x 1", 1},
                                           ToolCase{"MissingValue", "DIR --letters", 1},
                                           ToolCase{"TwoDirectories", "DIR DIR", 1},
                                           ToolCase{"Generates", "DIR --letters 30 --seed 4", 0},
                                           ToolCase{"DirectoryUnderAFile", "/dev/null/x --letters 3", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OldDbGeneratorTest, ToolWritesWhatTheLibraryWrites)
{
    const fs::path byTool = dir_ / "tool", byLibrary = dir_ / "lib";
    const std::string command =
        std::string(OLD_DB_GENERATOR_PATH) + " " + byTool.string() + " --letters 50 --seed 4 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    GenerateOldStorage({byLibrary.string(), 50, 4});
    EXPECT_EQ(ReadFile(byTool / test::kExpectedFileName), ReadFile(byLibrary / test::kExpectedFileName));
    OldVersionStorage store(byTool.string());
    EXPECT_EQ(store.GetLettersCount(), 50u);
}

} // namespace
} // namespace cv
