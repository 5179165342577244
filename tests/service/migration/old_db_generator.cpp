// Writes an old-edition storage directory for tests and benchmarks:
//   old_db_generator <directory> [--letters N] [--seed S]
// The directory receives "ms4.db", the stored files and the expected result of
// migrating it ("expected_migration.txt").

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "old_db_writer.h"

// Reads the arguments into GeneratorOptions, lets GenerateOldStorage write the store and prints
// the counts it returns. The exit status tells failures apart: 1 for arguments it does not accept,
// before anything is written, and 2 when generation throws, for instance because the directory can
// not be created.
int main(int argc, char** argv)
{
    cv::test::GeneratorOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option is taken only when a value follows it, and the value is consumed with it. A
        // trailing "--letters" drops to the last branch, since its leading '-' keeps it from being
        // a directory; a second directory ends there too.
        if ((arg == "--letters" || arg == "--seed") && i + 1 < argc) {
            const unsigned long value = std::strtoul(argv[++i], nullptr, 10);
            (arg == "--letters" ? options.letters : options.seed) = static_cast<uint32_t>(value);
        } else if (options.directory.empty() && !arg.empty() && arg[0] != '-') {
            options.directory = arg;
        } else {
            std::fprintf(stderr, "usage: %s <directory> [--letters N] [--seed S]\n", argv[0]);
            return 1;
        }
    }
    if (options.directory.empty()) {
        std::fprintf(stderr, "usage: %s <directory> [--letters N] [--seed S]\n", argv[0]);
        return 1;
    }
    try {
        const auto expected = cv::test::GenerateOldStorage(options);
        std::printf(
            "letters %llu (migrated %u, drafts %u, encrypted %u, omitted %u), attachments %llu, receipts %llu\n",
            static_cast<unsigned long long>(expected.inputLetters), expected.totalLetters, expected.drafts,
            expected.encryptedSkipped, expected.skippedFromOmittedFolders,
            static_cast<unsigned long long>(expected.inputAttachments),
            static_cast<unsigned long long>(expected.inputReceipts));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "old_db_generator: %s\n", e.what());
        return 2;
    }
    return 0;
}
