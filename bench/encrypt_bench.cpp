// Timed tool: the cost of encrypting one stored letter (load, encrypt, save) in mail stores of
// given sizes, through the store and the simulated VPN library's encryption.
//
//   encrypt_bench [--sizes 10000,100000] [--letters N] [--dir PATH]
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/encryption_manager.h"
#include "core/logger.h"
#include "figure.h"
#include "store/db_storage.h"

// Builds a separate store for each size, fills it in bulk with generated letters, then times
// single letters picked evenly across it as each is loaded, flagged Encrypted and saved again.
// Order matters: the work directory is wiped, the simulator tool sets up the network and the
// environment variables are set before the manager and the stores are made. One manager is shared
// by the stores of all sizes. The exit code tells where a run stopped: 1 arguments, 2 simulator
// setup, 3 store type, 4 encryption.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {"отчёт",  "поставка", "оборудования", "склад",   "договор", "смета",
                              "приказ", "акт",      "совещание",    "график",  "бюджет",  "ремонт",
                              "план",   "квартал",  "сотрудников",  "закупка", "работ",   "приёмка"};

bool RunTool(const std::vector<std::string>& args)
{
    // posix_spawn takes a null-terminated array of mutable char pointers; these point into args,
    // which outlives the call. It does no PATH search, so args[0] must be a path to the program.
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // WIFEXITED comes before the exit code is read, because that code has no meaning for a child
    // ended by a signal.
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Body(std::mt19937& rng, uint64_t n)
{
    std::string body = fmt::format("Письмо {}.", n);
    for (int i = 0; i < 60; ++i) {
        body += ' ';
        body += kWords[rng() % std::size(kWords)];
        // Adds a number after words 0, 7, ... 56, nine in all. Each draw advances the caller's
        // generator, so an added or moved draw changes the text that follows.
        if (i % 7 == 0) body += fmt::format(" {}", rng() % 100000);
    }
    return body;
}

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<uint64_t> sizes = {10000, 100000};
    int letters = 20;
    fs::path dir = fs::temp_directory_path() / "corvane_encrypt_bench";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sizes" && i + 1 < argc) {
            sizes.clear();
            const std::string list = argv[++i];
            size_t pos = 0;
            while (pos < list.size()) {
                const size_t comma = list.find(',', pos);
                // For "10000,500" the first comma is at 5, so 10000 is taken and pos becomes 6;
                // the next find gives npos, substr stops at the end of the string, and 500 is the
                // last item.
                sizes.push_back(std::stoull(list.substr(pos, comma - pos)));
                pos = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else if (arg == "--letters" && i + 1 < argc) {
            // atoi gives 0 for text that is not a number; the floor of 1 keeps the division by
            // letters and the median lookup below defined.
            letters = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--sizes N,N] [--letters N] [--dir PATH]\n", argv[0]);
            return 1;
        }
    }
    // The whole directory is deleted here and again after a complete run, so --dir must name one
    // that holds nothing else.
    fs::remove_all(dir);
    fs::create_directories(dir);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    const fs::path network = dir / "net";
    if (!RunTool({CORVANE_VPNSIM_TOOL, "init", network.string(), "0A000001=Канцелярия", "0A000002=Склад"})) {
        std::fprintf(stderr, "vpnsim init failed\n");
        return 2;
    }
    ::setenv("CORVANE_VPN_NETWORK", network.c_str(), 1);
    ::setenv("CORVANE_VPN_NODE", "0A000001", 1);
    cv::SetLogLevel(cv::kLogLevelError);
    auto manager = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());

    for (const uint64_t size : sizes) {
        const fs::path work = dir / fmt::format("store_{}", size);
        auto storage = cv::CreateDbStorage(work.string(), manager);
        auto* db = dynamic_cast<cv::DbStorage*>(storage.get());
        if (db == nullptr) return 3;
        storage->SyncContacts({std::make_shared<cv::Contact>(0x0A000001, "Канцелярия"),
                               std::make_shared<cv::Contact>(0x0A000002, "Склад")});
        const uint32_t inbox = storage->GetRootMailFolderId(corvane_api::INBOX_FOLDER);
        // The fixed seed restarts for each size, so letter n has the same body in every store and
        // every run.
        std::mt19937 rng(7);
        std::vector<uint32_t> ids;
        db->BeginBulk();
        for (uint64_t n = 0; n < size; ++n) {
            auto letter = std::make_shared<cv::Letter>(corvane_api::LETTER_INCOMING, 1700000000 + n, std::to_string(n),
                                                       fmt::format("Тема {}", n), Body(rng, n), 0x0A000002);
            letter->SetFolderId(inbox);
            storage->SaveLetter(letter, false);
            ids.push_back(letter->GetId());
            if (n % 5000 == 4999) db->CommitBulk();
        }
        db->EndBulk();

        std::vector<double> times;
        for (int i = 0; i < letters; ++i) {
            // Spreads the samples over the store: 10000 ids and 20 letters give a stride of 500,
            // so positions 0, 500, ... 9500 are used.
            const uint32_t id = ids[(ids.size() / static_cast<size_t>(letters)) * static_cast<size_t>(i)];
            const auto begin = Clock::now();
            auto letter = storage->GetLetter(id);
            letter->AddFlags(corvane_api::Encrypted);
            if (!storage->SaveLetter(letter, false)) {
                std::fprintf(stderr, "encryption of letter %u failed\n", id);
                return 4;
            }
            times.push_back(Ms(Clock::now() - begin));
        }
        std::sort(times.begin(), times.end());
        // With an even count this is the upper of the two middle values: index 10 of 20.
        const double median = times[times.size() / 2];
        fmt::print("{} letters: one letter's encryption median {:.2f} ms, max {:.2f} ms ({} letters)\n", size, median,
                   times.back(), letters);
        Figure(fmt::format("encrypt one letter in a store of {} letters (median)", size), median, "ms");
        storage.reset();
    }
    fs::remove_all(dir);
    return 0;
}
