// A whole migration from a damaged old-edition directory: the input is written
// as its "ms4.db" beside a fixed set of stored files, and migrated into a new
// mail store. Whatever the database holds, the run ends with a result.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/contact.h"
#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "fuzz_util.h"
#include "migration/migration_manager.h"
#include "migration/old_version_storage.h"
#include "store/storage.h"

namespace {

namespace fs = std::filesystem;
using cv::fuzz::Fail;

constexpr uint32_t kSelfNode = 0x0A000001;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const fs::path run = [] {
        const fs::path dir = cv::fuzz::RunDir::Path();
        cv::fuzz::ListAsFixedDisk(dir);
        return dir;
    }();
    static const auto manager =
        std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
    const fs::path in = run / "old";
    const fs::path out = run / "new";
    std::error_code ec;
    fs::remove_all(in, ec);
    fs::remove_all(out, ec);
    fs::create_directories(in);
    cv::fuzz::WriteStoredFiles(in);
    {
        FILE* f = std::fopen((in / "ms4.db").c_str(), "wb");
        if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) Fail("write ms4.db");
    }

    std::shared_ptr<cv::Storage> input;
    try {
        input = std::make_shared<cv::OldVersionStorage>(in.string());
    } catch (const std::runtime_error&) {
        return 0; // an unusable database is refused when opened
    }
    auto migration =
        std::make_shared<cv::MigrationManager>([] { return std::make_shared<cv::Contact>(kSelfNode, "Self"); });
    migration->SetStorages(input, cv::CreateDbStorage(out.string(), manager));
    migration->Run();
    return 0;
}
