// Migrates a generated old-edition directory with the command-line tool and prints letters per
// second, seconds per stage, the tool's peak memory and the size of the resulting store; then
// inserts the rows the migration wrote (letters, attachments, receipts, one search row per
// letter) into a new store in one transaction, directly, and prints that rate and the ratio.
//
//   migration_bench [--letters N] [--work DIR] [--keep]
//
// The old directory and the store are made under DIR (default: a new directory in /tmp); the
// store's disk decides much of the speed, so run it on the disk that is to be measured.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <SQLiteCpp/Database.h>

#include "core/logger.h"
#include "figure.h"
#include "old_db_writer.h"
#include "store/db.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int Run(std::vector<std::string> argv)
{
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

uint64_t TreeSize(const fs::path& dir)
{
    uint64_t size = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) size += it->file_size();
    }
    return size;
}

// Seconds of one part of the direct insert.
struct Part {
    const char* name;
    double seconds;
};

// Seconds to insert the rows of the migrated store `from` into a new store at `to` in one
// transaction: the same letters, attachments and receipts, and each letter's search row written
// once, whole, from them. Negative on a failure. `parts` gets each statement's share, so the
// floor a migration cannot go under shows where it lies.
double InsertDirectly(const fs::path& from, const fs::path& to, std::vector<Part>& parts)
{
    fs::remove(to);
    fs::remove(to.string() + "-wal");
    fs::remove(to.string() + "-shm");
    {
        // The store's own schema, indexes and triggers.
        cv::db::Db store;
        if (!store.Open(to.string(), false)) return -1;
    }
    try {
        SQLite::Database db(to.string(), SQLite::OPEN_READWRITE);
        db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON;");
        SQLite::Statement attach(db, "ATTACH DATABASE ? AS src");
        attach.bind(1, from.string());
        attach.exec();
        const auto start = Clock::now();
        const auto run = [&](const char* name, const char* sql) {
            const auto t0 = Clock::now();
            db.exec(sql);
            parts.push_back({name, std::chrono::duration<double>(Clock::now() - t0).count()});
        };
        run("begin", "BEGIN IMMEDIATE");
        run("contacts and folders",
            "INSERT INTO contacts SELECT * FROM src.contacts WHERE id NOT IN ( SELECT id FROM main.contacts );"
            "INSERT INTO folders SELECT * FROM src.folders WHERE id NOT IN ( SELECT id FROM main.folders ) ORDER BY id");
        run("letters", "INSERT INTO letters SELECT * FROM src.letters ORDER BY id");
        run("attachments", "INSERT INTO attachments SELECT * FROM src.attachments ORDER BY id");
        run("receipts", "INSERT INTO envelopes SELECT * FROM src.envelopes ORDER BY id");
        run("search rows",
            "INSERT INTO letters_search ( rowid, reg_number, subject, message, sender, receivers, attachments )"
            " SELECT id, reg_number, subject, message, ( SELECT name FROM contacts WHERE id = letters.sender_id ),"
            " ( SELECT group_concat( name, ' ' ) FROM contacts WHERE id in ( SELECT receiver_id FROM envelopes"
            " WHERE type IN ( 0, 1 ) AND letter_id = letters.id ) ),"
            " ( SELECT group_concat( name, ' ' ) FROM attachments WHERE letter_id = letters.id )"
            " FROM letters ORDER BY id");
        run("commit", "COMMIT");
        return std::chrono::duration<double>(Clock::now() - start).count();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "direct insert failed: %s\n", e.what());
        return -1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    uint32_t letters = 100000;
    std::string work;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--letters" && i + 1 < argc) {
            letters = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg == "--work" && i + 1 < argc) {
            work = argv[++i];
        } else if (arg == "--keep") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: %s [--letters N] [--work DIR] [--keep]\n", argv[0]);
            return 1;
        }
    }
    if (work.empty()) {
        std::string pattern = "/tmp/cv_migration_bench_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return 1;
        work = pattern;
    }
    const fs::path base(work);
    const fs::path in = base / "old";
    const fs::path out = base / "store";
    fs::remove_all(out);
    fs::create_directories(base);

    // The tool's environment: logs, the VPN network with the own node of the generated store,
    // and mount tables that accept the work directory.
    ::setenv("XDG_DATA_HOME", (base / "data").c_str(), 1);
    const fs::path network = base / "net";
    if (!fs::exists(network) &&
        Run({CORVANE_VPNSIM_TOOL, "init", network.string(), "0A0B0C0D=Own node", "0A0B0C0E=Peer"}) != 0) {
        std::fprintf(stderr, "vpnsim init failed\n");
        return 1;
    }
    ::setenv("CORVANE_VPN_NETWORK", network.c_str(), 1);
    ::setenv("CORVANE_VPN_NODE", "0A0B0C0D", 1);
    {
        FILE* mounts = std::fopen((base / "mounts").c_str(), "w");
        FILE* fstab = std::fopen((base / "fstab").c_str(), "w");
        if (mounts == nullptr || fstab == nullptr) return 1;
        // The work directory itself stands as the permanent mount that holds the old store.
        const std::string dir = fs::canonical(base).string();
        std::fprintf(mounts, "bench %s ext4 rw 0 0\n", dir.c_str());
        std::fprintf(fstab, "bench %s ext4 defaults 0 1\n", dir.c_str());
        std::fclose(mounts);
        std::fclose(fstab);
    }
    ::setenv("CORVANE_PROC_MOUNTS", (base / "mounts").c_str(), 1);
    ::setenv("CORVANE_FSTAB", (base / "fstab").c_str(), 1);

    cv::test::GeneratorOptions options;
    options.directory = in.string();
    options.letters = letters;
    options.seed = 1;
    cv::test::ExpectedMigration expected;
    if (fs::exists(in / cv::test::kExpectedFileName) &&
        cv::test::ReadExpected((in / cv::test::kExpectedFileName).string()).inputLetters == letters) {
        expected = cv::test::ReadExpected((in / cv::test::kExpectedFileName).string());
    } else {
        std::printf("generating %u letters in %s ...\n", letters, in.c_str());
        std::fflush(stdout);
        expected = cv::test::GenerateOldStorage(options);
    }

    // Run the tool with its standard output on a pipe, timing the stage lines as they come.
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    std::vector<std::string> args{CORVANE_SERVICE_BINARY, "--migrate", "-is", in.string(), "-os", out.string()};
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) return 1;
    ::close(pipeFds[1]);
    std::map<std::string, double> stageStart;
    std::vector<std::pair<std::string, double>> stageSeconds;
    std::string line;
    std::string lastLine;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            const auto text = line.substr(
                line.find_first_not_of('.') == std::string::npos ? line.size() : line.find_first_not_of('.'));
            const std::string started = " migration stage started.";
            const std::string finished = " migration stage finished.";
            if (text.size() > started.size() &&
                text.compare(text.size() - started.size(), started.size(), started) == 0) {
                stageStart[text.substr(0, text.size() - started.size())] = now;
            } else if (text.size() > finished.size() &&
                       text.compare(text.size() - finished.size(), finished.size(), finished) == 0) {
                const std::string name = text.substr(0, text.size() - finished.size());
                stageSeconds.emplace_back(name, now - stageStart[name]);
            }
            lastLine = text;
            line.clear();
        }
    }
    ::close(pipeFds[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);

    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::printf("command: %s --migrate -is %s -os %s\n", CORVANE_SERVICE_BINARY, in.c_str(), out.c_str());
    std::printf("result: %s (exit status %d)\n", lastLine.c_str(), code);
    std::printf("input: %llu letters, %llu attachments, %llu receipts; migrated %u letters\n",
                static_cast<unsigned long long>(expected.inputLetters),
                static_cast<unsigned long long>(expected.inputAttachments),
                static_cast<unsigned long long>(expected.inputReceipts), expected.totalLetters);
    std::printf("total: %.2f s, %.0f letters/s (input letters per second of the whole run)\n", seconds,
                static_cast<double>(expected.inputLetters) / seconds);
    for (const auto& [name, s] : stageSeconds) std::printf("  stage %-14s %8.2f s\n", name.c_str(), s);
    std::printf("peak memory (max RSS): %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("store: cv.db %.1f MiB, attachments %.1f MiB\n",
                static_cast<double>(fs::exists(out / "cv.db") ? fs::file_size(out / "cv.db") : 0) / 1048576.0,
                static_cast<double>(TreeSize(out / "attachments")) / 1048576.0);
    const std::string prefix = "migration " + std::to_string(expected.inputLetters) + " letters ";
    Figure(prefix + "total", seconds, "s");
    Figure(prefix + "rate", static_cast<double>(expected.inputLetters) / seconds, "letters/s");
    for (const auto& [name, s] : stageSeconds) Figure(prefix + "stage " + name, s, "s");
    Figure(prefix + "peak RSS", static_cast<double>(usage.ru_maxrss) / 1024.0, "MiB");
    if (code == 0) {
        cv::SetLogLevel(cv::kLogLevelError);
        std::vector<Part> parts;
        const double direct = InsertDirectly(out / "cv.db", base / "direct.db", parts);
        if (direct <= 0) return 2;
        const double rate = static_cast<double>(expected.inputLetters) / direct;
        std::printf("direct: the same rows in one transaction: %.2f s, %.0f letters/s; migration takes %.2f times as "
                    "long\n",
                    direct, rate, seconds / direct);
        for (const Part& part : parts) {
            std::printf("  direct %-22s %8.2f s (%4.1f %%)\n", part.name, part.seconds, 100.0 * part.seconds / direct);
            Figure(prefix + "direct insert " + part.name, part.seconds, "s");
        }
        Figure(prefix + "direct insert in one transaction", rate, "letters/s");
        Figure(prefix + "migration time / direct insert time", seconds / direct, "x");
        fs::remove(base / "direct.db");
        fs::remove(base / "direct.db-wal");
        fs::remove(base / "direct.db-shm");
    }
    if (!keep) {
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    return code == 0 ? 0 : 2;
}
