// The old edition's database as a migration finds it on disk, possibly
// damaged: the input is written as "ms4.db" and every table is read page by
// page, the way a migration reads it.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "fuzz_util.h"
#include "migration/old_version_storage.h"

namespace {

namespace fs = std::filesystem;
using cv::fuzz::Fail;

constexpr uint64_t kPage = 7;
// A damaged file may claim any count; reading stops at the first short page.
constexpr uint64_t kMaxPages = 200;

template <typename ReadPage>
void ReadAllPages(uint64_t count, ReadPage readPage)
{
    for (uint64_t page = 0; page < kMaxPages && page * kPage < count; ++page) {
        const size_t got = readPage(cv::LettersPack{page * kPage, kPage});
        if (got > kPage) Fail("a page holds more rows than asked for");
        if (got < kPage) break;
    }
}

void ReadEverything(cv::OldVersionStorage& storage)
{
    storage.GetMailFolders();
    storage.GetContacts();
    ReadAllPages(storage.GetLettersCount(), [&](const cv::LettersPack& pack) {
        const auto letters = storage.GetLetters(nullptr, pack);
        for (const auto& letter : letters) {
            storage.GetAttachmentsByLetterId(letter->GetId(), true);
            storage.GetReceipts(letter->GetId());
        }
        return letters.size();
    });
    ReadAllPages(storage.GetAttachmentsCount(),
                 [&](const cv::LettersPack& pack) { return storage.GetAttachments(pack).size(); });
    ReadAllPages(storage.GetReceiptsCount(),
                 [&](const cv::LettersPack& pack) { return storage.GetReceipts(pack).size(); });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path dir = [] {
        fs::path d = cv::fuzz::RunDir::Path() / "old";
        fs::create_directories(d);
        return d;
    }();
    for (const char* name : {"ms4.db", "ms4.db-journal", "ms4.db-wal", "ms4.db-shm"}) {
        std::error_code ec;
        fs::remove(dir / name, ec);
    }
    {
        FILE* f = std::fopen((dir / "ms4.db").c_str(), "wb");
        if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) Fail("write ms4.db");
    }
    std::unique_ptr<cv::OldVersionStorage> storage;
    try {
        storage = std::make_unique<cv::OldVersionStorage>(dir.string());
    } catch (const std::runtime_error&) {
        return 0; // an unusable database is refused when opened; reads throw nothing
    }
    ReadEverything(*storage);
    return 0;
}
