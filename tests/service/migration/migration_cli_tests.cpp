// `corvane_service --migrate` as a black box: exact standard output and exit status for the
// arguments, golden runs on generated directories, reruns, refusals and retries.

#include <gtest/gtest.h>
#include <cctype>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "migration_store_util.h"
#include "store/db_search.h"

namespace cv::mtest {
namespace {

// Starts the real service program in a child process and compares its exit status, its exact
// output and the store it leaves with what the input generator says should come out. A run's
// expected text is rebuilt from the generator's counts, and the store is then read twice over, by
// plain SQL and through the store's own interface. The child gets a copy of the test's
// environment, so the fixture must set that up before the first run. Several tests run the program
// again on the same output, because the state recorded in the store decides what the next run may
// do.
struct RunResult {
    // Stays -1 when the program could not be started or was ended by a signal. An exit status lies
    // between 0 and 255, so -1 can't be mistaken for one.
    int code = -1;
    std::string out;
    std::string err;
};

// Runs the service program with the arguments after its path; `env` entries are added to (or
// replace those of) the test's environment. `cwd`: its working directory, when not the test's.
RunResult RunTool(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::string& binary = CORVANE_SERVICE_BINARY, const std::string& cwd = {})
{
    // The output goes to files and not to pipes, so a child that prints a lot can't block on a
    // full pipe while the test waits for it to end.
    TempDir capture("cap");
    const std::string outPath = (capture / "out").string();
    const std::string errPath = (capture / "err").string();
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    // The pointers lead into the strings of argv, so they are taken only once that vector is
    // complete. Adding a string later could move the others and leave pointers behind. The list
    // must end with a null pointer.
    std::vector<char*> rawArgs;
    for (auto& a : argv) rawArgs.push_back(a.data());
    rawArgs.push_back(nullptr);

    std::map<std::string, std::string> vars;
    // Each entry is split at its first '=', so a value may itself contain that sign. Entries
    // without one are skipped.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // The sanitizer runtime's dlopen does not honour the program's RUNPATH.
    vars["LD_LIBRARY_PATH"] = fs::path(CORVANE_SERVICE_BINARY).parent_path().string();
    // Applied last, so a test can replace anything, including the library path set just above. The
    // test with the lonely copy of the program depends on this.
    for (const auto& [k, v] : env) vars[k] = v;
    // As with the arguments, all strings are built before any pointer to them is taken.
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<char*> rawEnv;
    for (auto& e : envStrings) rawEnv.push_back(e.data());
    rawEnv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are the child's standard output and standard error. They go to separate
    // files so that tests can demand an empty error stream.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Actions are carried out in the order they were added, so the capture files are opened before
    // the working directory changes.
    if (!cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    pid_t pid = 0;
    RunResult result;
    // The program is started by its path, with no search through PATH. Only a normal exit sets the
    // code, so a crash leaves the -1.
    if (::posix_spawn(&pid, rawArgs[0], &actions, nullptr, rawArgs.data(), rawEnv.data()) == 0) {
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.code = WEXITSTATUS(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after the wait, when the child has finished writing.
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

// The full help text, including the blank line at its end. The exit line that follows it on the
// console is added by the cases.
const std::string kUsage = "Usage:\n"
                           "    corvane_service --migrate -h\n"
                           "    corvane_service --migrate -is <path> -os <path> [-v]\n"
                           "\n"
                           "Arguments:\n"
                           "    -h, --help\n"
                           "        Show this help message and exit.\n"
                           "\n"
                           "    -is, --input-storage <path>\n"
                           "        Set the input data storage directory.\n"
                           "\n"
                           "    -os, --output-storage <path>\n"
                           "        Set the output data storage directory.\n"
                           "\n"
                           "    -v, --verbose\n"
                           "        Set logging level to verbose.\n"
                           "\n";

// States the console reporter's rules a second time, apart from the program: a dot per 100 steps,
// a line per 5000 steps and one at the end. A total of 250 gives two dots and "250/250
// completed.", and a total of 0 gives no text.
std::string Progress(uint64_t total)
{
    std::string text;
    for (uint64_t done = 1; done <= total; ++done) {
        if (done % 100 == 0) text += '.';
        // One condition covers both reasons for a line, so a total of exactly 5000 prints its last
        // line once.
        if (done % 5000 == 0 || done == total) text += fmt::format("{}/{} completed.\n", done, total);
    }
    return text;
}

// Builds the whole output of a successful run, in the order in which the stages run.
std::string SuccessOutput(const test::ExpectedMigration& e)
{
    // Contacts and folders carry no total because these stages print no progress. The first stage
    // walks all letters, attachments and receipts, so its total is the sum of the three later
    // ones.
    const std::vector<std::pair<std::string, std::optional<uint64_t>>> stages{
        {"Check storage", e.inputLetters + e.inputAttachments + e.inputReceipts},
        {"Contact", std::nullopt},
        {"Folder", std::nullopt},
        {"Letter", e.inputLetters},
        {"Attachment", e.inputAttachments},
        {"Receipt", e.inputReceipts}};
    std::string out = "Migration started.\n";
    for (const auto& [name, total] : stages) {
        out += name + " migration stage started.\n";
        // Tests whether a total is present, not whether it is above zero. A total of 0 does enter
        // Progress, which then returns an empty text.
        if (total) out += Progress(*total);
        out += name + " migration stage finished.\n";
    }
    return out + "Migration completed successfully.\nExit code: 0 (Success)\n";
}

class CliTest : public ::testing::Test {
protected:
    // Sets the variables that RunTool copies into the child, so it has to come before any run.
    void SetUp() override { Environment::Get(); }

    TempDir in_{"clin"};
    TempDir out_{"clout"};
};

TEST_F(CliTest, ArgumentMatrix)
{
    test::GenerateOldStorage({in_.str(), 5, 1});
    const std::string in = in_.str();
    const std::string out = (out_ / "store").string();
    // A plain file where the output directory should be, used to provoke code 4.
    WriteFile(out_ / "plain", "x");
    const std::string plain = (out_ / "plain").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    };
    // Messages use the long name of an option even when the short one was typed.
    const std::string missingInput = "argument missed: --input-storage\nExit code: 1 (Missing argument)\n";
    // The order of the checks shows in the codes. Help wins wherever it stands, even next to an
    // option without its value. The input option is checked before the output option, so a lone
    // "--output-storage" is reported as a missing input. An unknown option such as "--force"
    // changes nothing. Codes 3 and 4 come without "Migration started.", since the run has not
    // begun by then.
    const std::vector<Case> cases{
        {{"--migrate"}, 0, "Type --help or -h for help.\nExit code: 0 (Success)\n"},
        {{"--migrate", "-h"}, 0, kUsage + "Exit code: 0 (Success)\n"},
        {{"--migrate", "--help", "-is"}, 0, kUsage + "Exit code: 0 (Success)\n"},
        {{"--migrate", "-is", in, "-os", out, "-h"}, 0, kUsage + "Exit code: 0 (Success)\n"},
        {{"--migrate", "-v"}, 1, missingInput},
        {{"--migrate", "--force"}, 1, missingInput},
        {{"--migrate", "-os", out}, 1, missingInput},
        {{"--migrate", "--output-storage"}, 1, missingInput},
        {{"--migrate", "-is"}, 2, "argument value missed: --input-storage\nExit code: 2 (Missing argument value)\n"},
        {{"--migrate", "-os", out, "--input-storage"},
         2,
         "argument value missed: --input-storage\nExit code: 2 (Missing argument value)\n"},
        {{"--migrate", "-is", in}, 1, "argument missed: --output-storage\nExit code: 1 (Missing argument)\n"},
        {{"--migrate", "-is", in, "-os"},
         2,
         "argument value missed: --output-storage\nExit code: 2 (Missing argument value)\n"},
        // The value is simply the next argument: "-os" becomes the input directory.
        {{"--migrate", "-is", "-os", out}, 3, "Exit code: 3 (Invalid input storage)\n"},
        {{"--migrate", "-is", (in_ / "missing").string(), "-os", out}, 3, "Exit code: 3 (Invalid input storage)\n"},
        {{"--migrate", "--input-storage", in, "--output-storage", plain, "--force"},
         4,
         "Exit code: 4 (Invalid output storage)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        const RunResult r = RunTool(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Nothing above reached a migration: no store was made.
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(CliTest, VerboseOptionLogsEverything)
{
    test::GenerateOldStorage({in_.str(), 5, 3});
    const fs::path log = Environment::Get().WorkDir() / "corvane_migration.log";
    // The log file is shared by all runs and grows at its end, so its present size marks where the
    // next run's text will begin.
    const size_t start = ReadFile(log).size();
    EXPECT_EQ(RunTool({"--migrate", "-is", in_.str(), "-os", (out_ / "a").string(), "-v"}).code, 0);
    const std::string verbose = ReadFile(log).substr(start);
    // A second directory is needed, because a store that has been migrated once is refused with
    // code 5.
    EXPECT_EQ(RunTool({"--migrate", "-is", in_.str(), "-os", (out_ / "b").string()}).code, 0);
    // Skips everything up to the end of the first run's text, which leaves only what the second
    // run wrote.
    const std::string plain = ReadFile(log).substr(start + verbose.size());
    // Both levels must keep the INFO lines and the exit line. Only the lines below that level
    // depend on the option.
    for (const std::string* text : {&verbose, &plain}) {
        EXPECT_NE(text->find("[INFO] migration_tool.cpp"), std::string::npos);
        EXPECT_NE(text->find("Exit code: 0 (Success)"), std::string::npos);
    }
    EXPECT_NE(verbose.find("[VERBOSE]"), std::string::npos);
    EXPECT_EQ(plain.find("[VERBOSE]"), std::string::npos);
    EXPECT_EQ(plain.find("[DEBUG]"), std::string::npos);
}

// Path of every folder of a store: "#<type>" for a predefined root, else the root's name, then
// "/<name>" per level.
std::map<int64_t, std::string> FolderPathsById(const StoreFile& file)
{
    SQLite::Database db(file.Path().string(), SQLite::OPEN_READONLY);
    // A missing parent is read as 0, which marks a root and ends the walk upwards.
    SQLite::Statement stmt(db, "SELECT id, name, type, COALESCE(parent_id, 0) FROM folders ORDER BY id");
    struct Row {
        std::string name;
        int type;
        int64_t parent;
    };
    // All rows are loaded before any path is built, so a folder may have a smaller id than its
    // parent.
    std::map<int64_t, Row> rows;
    while (stmt.executeStep()) {
        rows[stmt.getColumn(0).getInt64()] = {stmt.getColumn(1).getString(), stmt.getColumn(2).getInt(),
                                              stmt.getColumn(3).getInt64()};
    }
    std::map<int64_t, std::string> paths;
    for (const auto& [id, row] : rows) {
        std::string path;
        // Climbs from the folder to its root and puts each name in front of the path so far. Every
        // parent must exist, as at() throws on an unknown id.
        for (int64_t at = id; at != 0; at = rows.at(at).parent) {
            const Row& r = rows.at(at);
            // Only a root with a type below 5 is written as its number. A folder "A" inside a root
            // of type 0 becomes "#0/A", while a root of type 5 or above shows its name.
            const std::string part = r.parent == 0 && r.type < 5 ? fmt::format("#{}", r.type) : r.name;
            path = path.empty() ? part : part + "/" + path;
        }
        paths[id] = path;
    }
    return paths;
}

// Compares a finished store with the generator's account of it: counts first, then folders and
// contacts, then a sample of letters field by field, and at last the search. It only reads the
// letters, so a test may call it again to show that a refused run changed nothing.
void ExpectGoldenStore(const fs::path& outDir, const test::ExpectedMigration& e)
{
    StoreFile file(outDir);
    EXPECT_EQ(file.Check(), "ok");
    // State 4 is what a successful run leaves behind. The other tests expect 3 after a failed run
    // and 5 once a store has been refused for good.
    EXPECT_EQ(file.Param("migration.state"), 4);
    EXPECT_EQ(file.Param("migration.stats.total_letters"), e.totalLetters);
    EXPECT_EQ(file.Param("migration.stats.drafts"), e.drafts);
    EXPECT_EQ(file.Param("migration.stats.encrypted_skipped"), e.encryptedSkipped);
    EXPECT_EQ(file.Param("migration.stats.skipped_from_omitted_folders"), e.skippedFromOmittedFolders);
    EXPECT_EQ(file.Letters(), e.totalLetters);
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM envelopes"), static_cast<int64_t>(e.receipts));
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM attachments"), static_cast<int64_t>(e.attachments));
    // Bits 1 and 4 of the flags are counted separately, so a letter that has both is part of both
    // counts.
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters WHERE flags & 1"), e.lettersInAttachment);
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters WHERE flags & 4"), e.packedLetters);
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters WHERE COALESCE(message, '') != ''"), e.lettersWithText);

    const auto paths = FolderPathsById(file);
    // The paths come in the order of folder ids, so they are sorted before being compared as a
    // whole list. An extra folder fails the test just as a missing one does.
    std::vector<std::string> folders;
    for (const auto& [id, path] : paths) folders.push_back(path);
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, e.folders);

    // Exactly one row per id: a contact must be neither lost nor stored twice.
    for (const uint32_t id : e.inputContactIds) {
        EXPECT_EQ(file.Int(fmt::format("SELECT COUNT(*) FROM contacts WHERE id = {}", id)), 1) << id;
    }
    // The own node has to be present as a contact that is not marked as removed.
    EXPECT_EQ(file.Int(fmt::format("SELECT removed FROM contacts WHERE id = {}", kSelfNode)), 0);

    for (const auto& l : e.sample) {
        SCOPED_TRACE(l.oldId);
        SQLite::Database db(file.Path().string(), SQLite::OPEN_READONLY);
        SQLite::Statement stmt(db, "SELECT id, type, flags, folder_id, sender_id, reg_number, COALESCE(subject, ''), "
                                   "COALESCE(message, '') FROM letters WHERE creation_date = ?");
        // Letters are looked up by creation time, which the generator keeps unique, and not by
        // their old id. The second step further down checks that uniqueness.
        stmt.bind(1, static_cast<int64_t>(l.creationTime));
        ASSERT_TRUE(stmt.executeStep());
        const int64_t id = stmt.getColumn(0).getInt64();
        EXPECT_EQ(static_cast<uint32_t>(stmt.getColumn(1).getInt()), l.type);
        EXPECT_EQ(static_cast<uint32_t>(stmt.getColumn(2).getInt()), l.flags);
        EXPECT_EQ(paths.at(stmt.getColumn(3).getInt64()), l.folder);
        const auto sender = static_cast<uint32_t>(stmt.getColumn(4).getInt64());
        // The generator writes the sender as "self" or as a hexadecimal node id, hence base 16.
        EXPECT_EQ(sender, l.sender == "self" ? kSelfNode : static_cast<uint32_t>(std::stoul(l.sender, nullptr, 16)));
        EXPECT_EQ(stmt.getColumn(5).getString(), l.regNumber);
        EXPECT_EQ(stmt.getColumn(6).getString(), l.subject);
        const std::string text = stmt.getColumn(7).getString();
        // The sample holds the length and hash of a text instead of the text itself. A length of 0
        // settles the matter alone, so the hash is checked only for a text that is not empty.
        EXPECT_EQ(text.size(), l.textBytes);
        if (l.textBytes > 0) {
            EXPECT_EQ(test::Fnv1a64(text), l.textHash);
        }
        EXPECT_FALSE(stmt.executeStep()) << "creation times are unique";
        EXPECT_EQ(file.Int(fmt::format("SELECT COUNT(*) FROM envelopes WHERE letter_id = {}", id)), l.receipts);
        // Every envelope repeats the sender of its letter, so none may name a different one.
        EXPECT_EQ(file.Int(fmt::format("SELECT COUNT(*) FROM envelopes WHERE letter_id = {} AND sender_id != {}", id,
                                       sender)),
                  0);
        std::vector<std::string> names;
        // Ordered by id, because the names are compared as a list and their order counts.
        SQLite::Statement atts(db, "SELECT name FROM attachments WHERE letter_id = ? ORDER BY id");
        atts.bind(1, id);
        while (atts.executeStep()) names.push_back(atts.getColumn(0).getString());
        EXPECT_EQ(names, l.attachmentNames);
    }

    // Search finds migrated letters by a word of their subject, through the store.
    auto store = OpenOutput(outDir);
    size_t searched = 0;
    for (const auto& l : e.sample) {
        // Five letters with a subject are enough. Those without one offer no word to search for.
        if (l.subject.empty() || searched >= 5) continue;
        // If the subject has no space, rfind gives npos, and adding 1 wraps it round to 0, so the
        // whole subject becomes the word.
        const std::string word = l.subject.substr(l.subject.rfind(' ') + 1); // the letter's number
        auto filter = std::make_shared<LettersFilter>();
        // The filter names a folder, so the letter's new folder is looked up first.
        filter->folderId = static_cast<uint32_t>(
            file.Int(fmt::format("SELECT folder_id FROM letters WHERE creation_date = {}", l.creationTime)));
        filter->searchPhrase = word;
        // Other letters may contain the same word, so at least one hit is asked for, and the loop
        // then looks for this very letter.
        EXPECT_GE(store->GetLettersCount(filter), 1u) << l.subject;
        bool found = false;
        for (const auto& letter : store->GetLetters(filter, LettersPack{0, 100})) {
            found = found || letter->GetCreationDate() == l.creationTime;
        }
        EXPECT_TRUE(found) << l.subject;
        ++searched;
    }
    // Without this, a sample with no subjects at all would pass without a single search.
    EXPECT_GT(searched, 0u);

    // Every letter has its search row, holding what the letter holds now (the text came in a
    // later stage than the row).
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters_search"), e.totalLetters);
    // IS treats two NULLs as equal, where "=" would yield NULL and drop the row from the count. A
    // letter with no text and a search row with no text therefore match.
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM letters l JOIN letters_search s ON s.rowid = l.id WHERE "
                       "s.reg_number IS l.reg_number AND s.subject IS l.subject AND s.message IS l.message AND "
                       "s.sender IS ( SELECT name FROM contacts WHERE id = l.sender_id )"),
              e.totalLetters);
    // Receivers and attachment names as a save of the letter through the API writes them.
    ASSERT_GT(file.Int("SELECT COUNT(*) FROM envelopes"), 0);
    ASSERT_GT(file.Int("SELECT COUNT(*) FROM attachments"), 0);
    // group_concat over no rows gives NULL, which is why IS is used again for letters without
    // attachments. Only envelopes of types 0 and 1 count as receivers here.
    EXPECT_EQ(
        file.Int("SELECT COUNT(*) FROM letters l JOIN letters_search s ON s.rowid = l.id WHERE "
                 "s.receivers IS ( SELECT group_concat( name, \" \" ) FROM contacts WHERE id in "
                 "( SELECT receiver_id FROM envelopes WHERE type IN ( 0, 1 ) AND letter_id = l.id ) ) AND "
                 "s.attachments IS ( SELECT group_concat( name, \" \" ) FROM attachments WHERE letter_id = l.id )"),
        e.totalLetters);
    // A letter is found by a receiver's name and by an attachment's name.
    for (const auto& [searchBy, sql] :
         {std::pair{cv::db::kSearchByReceiver,
                    "SELECT e.letter_id, c.name FROM envelopes e JOIN contacts c ON c.id = e.receiver_id "
                    "WHERE e.type IN ( 0, 1 ) ORDER BY e.letter_id LIMIT 1"},
          std::pair{
              cv::db::kSearchByAttachment,
              "SELECT letter_id, name FROM attachments WHERE letter_id IS NOT NULL ORDER BY letter_id LIMIT 1"}}) {
        int64_t id = 0;
        std::string name;
        {
            SQLite::Database db(file.Path().string(), SQLite::OPEN_READONLY);
            SQLite::Statement stmt(db, sql);
            // The query returns the first matching pair, and an empty result must stop the test
            // because the columns are read next.
            ASSERT_TRUE(stmt.executeStep());
            id = stmt.getColumn(0).getInt64();
            name = stmt.getColumn(1).getString();
        }
        // The name's longest run of letters and digits, as a search word.
        std::string word;
        // Collects the current run, which replaces the best word only when it is longer, so the
        // first of equal runs wins. "a-bcd.txt" gives "bcd".
        std::string run;
        // The added space ends the last run, which would otherwise never be compared.
        for (const char c : name + " ") {
            // Bytes with the high bit set belong to UTF-8 letters outside ASCII, so they are kept
            // and Cyrillic names stay whole. The cast is needed because isalnum is undefined for
            // negative values other than EOF.
            if (std::isalnum(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80) != 0) {
                run += c;
            } else {
                if (run.size() > word.size()) word = run;
                run.clear();
            }
        }
        ASSERT_FALSE(word.empty()) << name;
        auto filter = std::make_shared<LettersFilter>();
        filter->folderId =
            static_cast<uint32_t>(file.Int(fmt::format("SELECT folder_id FROM letters WHERE id = {}", id)));
        filter->searchPhrase = word;
        filter->searchBy = searchBy;
        bool found = false;
        // A name can belong to many letters of the folder, so up to 1000 are fetched and searched
        // for the id.
        for (const auto& letter : store->GetLetters(filter, LettersPack{0, 1000})) {
            found = found || letter->GetId() == static_cast<uint32_t>(id);
        }
        EXPECT_TRUE(found) << name;
    }
    // A word of a migrated text finds its letter.
    size_t byText = 0;
    for (const auto& l : e.sample) {
        // Stops after five successful picks. Letters skipped for lack of a usable word don't count
        // towards them.
        if (l.textBytes == 0 || byText >= 5) continue;
        const int64_t id = file.Int(fmt::format("SELECT id FROM letters WHERE creation_date = {}", l.creationTime));
        std::string text;
        {
            SQLite::Database db(file.Path().string(), SQLite::OPEN_READONLY);
            SQLite::Statement stmt(db, "SELECT message FROM letters WHERE id = ?");
            stmt.bind(1, id);
            ASSERT_TRUE(stmt.executeStep());
            text = stmt.getColumn(0).getString();
        }
        // The longest run of letters and digits in its first 200 bytes.
        std::string word;
        std::string run;
        // Cutting at 200 bytes may split a UTF-8 letter. Here bytes above ASCII end a run, unlike
        // in the name search, so half a letter never gets into the word.
        for (const char c : text.substr(0, 200) + " ") {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                run += c;
            } else {
                if (run.size() > word.size()) word = run;
                run.clear();
            }
        }
        // Very short words are passed over, and the next letter of the sample gets its turn.
        if (word.size() < 3) continue;
        auto filter = std::make_shared<LettersFilter>();
        filter->folderId =
            static_cast<uint32_t>(file.Int(fmt::format("SELECT folder_id FROM letters WHERE id = {}", id)));
        filter->searchPhrase = word;
        filter->searchBy = cv::db::kSearchByMessage;
        bool found = false;
        for (const auto& letter : store->GetLetters(filter, LettersPack{0, 1000})) {
            found = found || letter->GetId() == static_cast<uint32_t>(id);
        }
        EXPECT_TRUE(found) << word;
        ++byText;
    }
    // At least one text must really have been searched for, or the loop has shown nothing.
    EXPECT_GT(byText, 0u);
}

TEST_F(CliTest, GoldenRunMatchesTheGeneratorThenRerunsAreRefused)
{
    const auto expected = test::GenerateOldStorage({in_.str(), 400, 17});
    // Taken before the first run and compared after each group of runs, as the program must leave
    // the old directory exactly as it was.
    const auto before = Snapshot(in_.path());
    const std::string out = (out_ / "store").string();
    const RunResult r = RunTool({"--migrate", "--input-storage", in_.str(), "--output-storage", out});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, SuccessOutput(expected));
    EXPECT_EQ(r.err, "");
    // Uses the account that the generator saved beside the input, while the check after the reruns
    // uses the returned one. Both have to describe the same store.
    ExpectGoldenStore(out, test::ReadExpected((in_ / test::kExpectedFileName).string()));
    EXPECT_EQ(Snapshot(in_.path()), before);

    // Run twice to show that the refusal is stable: the first one must not alter the state in a
    // way that changes the second answer. No stage line appears, so the refusal comes before stage
    // 0.
    for (int i = 0; i < 2; ++i) {
        const RunResult again = RunTool({"--migrate", "-is", in_.str(), "-os", out});
        EXPECT_EQ(again.code, 5);
        EXPECT_EQ(again.out, "Migration started.\nExit code: 5 (Migration is already performed)\n");
    }
    ExpectGoldenStore(out, expected);
    EXPECT_EQ(Snapshot(in_.path()), before);
}

// The daemon works from "/": a store migrated with relative directories must name its files
// so that it can find them from anywhere.
TEST_F(CliTest, RelativeDirectoriesGiveAStoreUsableFromAnyDirectory)
{
    // The old storage lies inside the directory that becomes the child's working directory, so
    // "old" and "data/store" resolve there and nowhere near the test's own.
    const auto expected = test::GenerateOldStorage({(in_ / "old").string(), 150, 43});
    const RunResult r =
        RunTool({"--migrate", "-is", "old", "-os", "data/store"}, {}, CORVANE_SERVICE_BINARY, in_.str());
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, SuccessOutput(expected));
    const fs::path out = in_ / "data" / "store";
    ExpectGoldenStore(out, expected);

    StoreFile file(out);
    ASSERT_GT(file.Int("SELECT COUNT(*) FROM attachments"), 0);
    // A path that is missing or doesn't start with "/" would depend on the directory of whoever
    // opens the store later.
    EXPECT_EQ(file.Int("SELECT COUNT(*) FROM attachments WHERE external_path IS NULL OR external_path NOT LIKE '/%'"),
              0);
    auto store = OpenOutput(out);
    SQLite::Database db(file.Path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement ids(db, "SELECT id, external_path FROM attachments ORDER BY id");
    size_t exported = 0;
    // Each file is exported through the store, from a process working in another directory than
    // the migration did, and compared byte for byte with the file its row names.
    while (ids.executeStep()) {
        const auto id = static_cast<uint32_t>(ids.getColumn(0).getInt64());
        const std::string path = ids.getColumn(1).getString();
        EXPECT_TRUE(fs::exists(path)) << path;
        const fs::path target = out_ / ("exported-" + std::to_string(id));
        EXPECT_TRUE(store->ExportAttachmentToFile(id, target.string())) << path;
        EXPECT_EQ(ReadFile(target), ReadFile(path)) << path;
        ++exported;
    }
    // Shows that the loop above had at least one attachment to export.
    EXPECT_GT(exported, 0u);
}

TEST_F(CliTest, FailedRunLeavesAnEmptyStoreAndARetrySucceeds)
{
    {
        // The inner block ends the writer's life before the program opens the same directory.
        OldDir bad(in_.path());
        bad.Writer().AddFolder(30, "Отчёт", 0, OldDir::kInbox);
        // This name differs from the previous one only by a space at its end, and the pair makes
        // the folder stage fail with code 13.
        bad.Writer().AddFolder(31, "Отчёт ", 0, OldDir::kInbox);
        bad.Letter(10, 30);
    }
    const std::string out = (out_ / "store").string();
    const RunResult failed = RunTool({"--migrate", "-is", in_.str(), "-os", out});
    EXPECT_EQ(failed.code, 13);
    // Searched for as one piece, so the exit line must come directly after the failed stage with
    // nothing printed between them.
    EXPECT_NE(failed.out.find("Folder migration stage failed, code: 13.\nExit code: 13 (Folder migration failed)\n"),
              std::string::npos);
    EXPECT_EQ(failed.out.find("Migration completed successfully."), std::string::npos);
    StoreFile file(out);
    // State 3 marks a failed run. No user folder may remain, although one of the two names was
    // harmless by itself.
    EXPECT_EQ(file.Param("migration.state"), 3);
    EXPECT_EQ(file.UserFolders(), 0);
    EXPECT_EQ(file.Check(), "ok");

    TempDir good("clgood");
    const auto expected = test::GenerateOldStorage({good.str(), 150, 23});
    // Same output but another input: state 3 permits a new attempt, and the result must not differ
    // from a migration into a fresh directory.
    const RunResult retry = RunTool({"--migrate", "-is", good.str(), "-os", out});
    EXPECT_EQ(retry.code, 0);
    EXPECT_EQ(retry.out, SuccessOutput(expected));
    ExpectGoldenStore(out, expected);
}

TEST_F(CliTest, RefusedInputsEndWithTheirCodes)
{
    test::GenerateOldStorage({in_.str(), 30, 29});
    WriteFile(out_ / "empty-fstab", "# nothing\n");
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        int code;
        std::string tail;
    };
    // Each case changes one variable of the child, so one cause leads to one code. The first two
    // fail in stage 0, the others in the contact stage, after stage 0 has passed.
    const std::vector<Case> cases{
        {"removable location",
         {{"CORVANE_FSTAB", (out_ / "empty-fstab").string()}},
         10,
         "Check storage migration stage failed, code: 10.\nExit code: 10 (Input storage is in removable location)\n"},
        {"no mount table",
         {{"CORVANE_PROC_MOUNTS", (out_ / "none").string()}},
         9,
         "Check storage migration stage failed, code: 9.\nExit code: 9 (File system error occurred)\n"},
        // The VPN library knows no node of this id: there is no own node.
        {"no own node",
         {{"CORVANE_VPN_NODE", "0BADBADB"}},
         12,
         "Contact migration stage failed, code: 12.\nExit code: 12 (Contact migration failed)\n"},
        {"no VPN network",
         {{"CORVANE_VPN_NETWORK", (out_ / "no-network").string()}},
         12,
         "Contact migration stage failed, code: 12.\nExit code: 12 (Contact migration failed)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new output directory per case, so that the state left by one failure plays no part in
        // the next.
        TempDir out("clref");
        const RunResult r = RunTool({"--migrate", "-is", in_.str(), "-os", out.str()}, c.env);
        EXPECT_EQ(r.code, c.code);
        // Must hold before the subtraction below, which would wrap round to a huge offset if the
        // output were shorter than the tail.
        ASSERT_GE(r.out.size(), c.tail.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.tail.size()), c.tail);
        // rfind with position 0 can match only at the very start, so this is a test for a prefix.
        EXPECT_EQ(r.out.rfind("Migration started.\nCheck storage migration stage started.\n", 0), 0u);
        StoreFile file(out.path());
        // Whichever stage fails, the store ends in state 3 with no letters or contacts and is
        // still intact.
        EXPECT_EQ(file.Param("migration.state"), 3);
        EXPECT_EQ(file.Letters(), 0);
        EXPECT_EQ(file.Int("SELECT COUNT(*) FROM contacts"), 0);
        EXPECT_EQ(file.Check(), "ok");
    }

    // A copy of the program with no VPN library beside it has no own node either.
    const fs::path lonely = out_ / "bin" / "corvane_service";
    fs::create_directories(lonely.parent_path());
    fs::copy_file(CORVANE_SERVICE_BINARY, lonely);
    TempDir out("clnolib");
    // The library path is turned to the copy's own directory, which holds nothing but the program.
    // This replaces the path that RunTool sets by default.
    const RunResult r = RunTool({"--migrate", "-is", in_.str(), "-os", out.str()},
                                {{"LD_LIBRARY_PATH", lonely.parent_path().string()}}, lonely.string());
    EXPECT_EQ(r.code, 12);
    const std::string tail = "Contact migration stage failed, code: 12.\nExit code: 12 (Contact migration failed)\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // The missing library has to show in the exit code alone, with nothing on standard error.
    EXPECT_EQ(r.err, "");
}

TEST_F(CliTest, StoreWithMailIsRefusedAndThenMarkedImpossible)
{
    test::GenerateOldStorage({in_.str(), 20, 31});
    const std::string out = (out_ / "store").string();
    {
        // The block closes the store before the program opens the same directory.
        auto store = OpenOutput(out);
        // A single user folder without any letter is enough for the store to count as not empty.
        auto [folder, code] = store->CreateMailFolder(std::make_shared<MailFolder>(0), "Своя");
        ASSERT_TRUE(folder) << code;
    }
    // The first run finds the folder and records its verdict in the store. The second meets that
    // record and answers 6 instead of 7, so the order of the two runs matters.
    const RunResult first = RunTool({"--migrate", "-is", in_.str(), "-os", out});
    EXPECT_EQ(first.code, 7);
    EXPECT_EQ(first.out, "Migration started.\nExit code: 7 (Output storage is not empty)\n");
    const RunResult second = RunTool({"--migrate", "-is", in_.str(), "-os", out});
    EXPECT_EQ(second.code, 6);
    EXPECT_EQ(second.out, "Migration started.\nExit code: 6 (Migration can not be performed)\n");
    StoreFile file(out);
    EXPECT_EQ(file.Param("migration.state"), 5);
    // The folder made above must survive both refusals.
    EXPECT_EQ(file.UserFolders(), 1);
    EXPECT_EQ(file.Check(), "ok");
}

} // namespace
} // namespace cv::mtest
