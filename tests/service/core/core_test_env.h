// Helpers of the Core and mass-encryption tests: a real store in a temporary directory over the
// VPN library's network, letters written straight into it, and waiting for bus events.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "core/letter.h"
#include "store/storage.h"
#include "vpn_test_env.h"

namespace cvtest {

using Events = std::vector<std::pair<int, uint32_t>>;

inline bool HasEvent(const Events& events, int type, uint32_t value)
{
    return std::find(events.begin(), events.end(), std::make_pair(type, value)) != events.end();
}

inline bool HasType(const Events& events, int type)
{
    return std::any_of(events.begin(), events.end(), [type](const auto& e) { return e.first == type; });
}

// Events of the given types only, in the order they came.
inline Events OnlyTypes(const Events& events, std::vector<int> types)
{
    Events picked;
    for (const auto& e : events) {
        if (std::find(types.begin(), types.end(), e.first) != types.end()) picked.push_back(e);
    }
    return picked;
}

// Waits until `done` holds, polling; for states that no event announces.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::shared_ptr<cv::EncryptionManager> MakeEncryptionManager()
{
    return std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
}

// A store of its own in a temporary directory.
// The library's network and the log directory are set up before anything uses them.
struct TestEnvironment {
    TestEnvironment() { VpnNetwork::Get(); }
};

struct TestStore {
    TestStore() : dir("store"), encryption(MakeEncryptionManager()), storage(cv::CreateDbStorage(dir.str(), encryption))
    {
    }

    std::string DbPath() const { return storage->GetDatabasePath(); }

    TestEnvironment environment;
    TempDir dir;
    std::shared_ptr<cv::EncryptionManager> encryption;
    std::shared_ptr<cv::Storage> storage;
};

inline std::shared_ptr<cv::Letter> NewLetter(corvane_api::LetterType type, uint32_t folderId, uint32_t senderId,
                                             const std::string& subject, const std::string& text,
                                             const std::string& regNumber = "")
{
    auto letter = std::make_shared<cv::Letter>(type, static_cast<int64_t>(std::time(nullptr)), regNumber, subject, text,
                                               senderId);
    letter->SetFolderId(folderId);
    return letter;
}

// Saves `count` drafts (plain or encrypted) from the own node into the drafts folder; returns their ids.
inline std::vector<uint32_t> AddDrafts(cv::Storage& storage, int count, const std::string& tag = "draft",
                                       bool encrypted = false)
{
    const uint32_t drafts = storage.GetRootMailFolderId(corvane_api::DRAFTS_FOLDER);
    std::vector<uint32_t> ids;
    for (int i = 0; i < count; ++i) {
        auto letter =
            NewLetter(corvane_api::LETTER_OUTGOING_DRAFT, drafts, VpnNetwork::kSelf, tag + " " + std::to_string(i),
                      "Body of " + tag + " " + std::to_string(i), std::to_string(i + 1));
        if (encrypted) letter->AddFlags(corvane_api::Encrypted);
        if (!storage.SaveLetter(letter, false)) throw std::runtime_error("could not store a test letter");
        ids.push_back(letter->GetId());
    }
    return ids;
}

inline uint64_t EncryptedCount(cv::Storage& storage)
{
    return storage.GetLettersCountByFlags(corvane_api::Encrypted, false);
}

inline uint64_t PlainCount(cv::Storage& storage)
{
    return storage.GetLettersCountByFlags(corvane_api::Encrypted, true);
}

// Overwrites a stored letter's body with bytes no key decrypts.
inline void TamperLetterBody(const std::string& dbPath, uint32_t letterId)
{
    SQLite::Database db(dbPath, SQLite::OPEN_READWRITE);
    SQLite::Statement update(db, "UPDATE letters SET message = ? WHERE id = ?");
    const std::string garbage(64, '\x5A');
    update.bind(1, garbage.data(), static_cast<int>(garbage.size()));
    update.bind(2, static_cast<int64_t>(letterId));
    if (update.exec() != 1) throw std::runtime_error("no letter to tamper with");
}

// Lines of the log file of a log name (e.g. "corvane_encryption") that contain the text.
inline size_t CountLogLines(const std::string& logName, const std::string& level, const std::string& text)
{
    TestWorkBase();
    std::ifstream in(fs::path(cv::GetLogDir()) / (logName + ".log"));
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find("[" + level + "]") != std::string::npos && line.find(text) != std::string::npos) ++n;
    }
    return n;
}

} // namespace cvtest
