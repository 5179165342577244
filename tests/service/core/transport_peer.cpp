// A second node for the transport tests: runs a transport over its own mail store until it has filed
// the expected number of letters and sent their delivery receipts back, then exits.
//   transport_peer WORK_DIR OWN_ID LETTERS TIMEOUT_SECONDS
// The VPN network and the own node come from the environment, as for the library.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "core/logger.h"
#include "core/vpn_sdk_library_loader.h"
#include "core/zarn_transport.h"
#include "store/storage.h"
#include "transport_test_support.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: transport_peer WORK_DIR OWN_ID LETTERS TIMEOUT_SECONDS\n");
        return 1;
    }
    try {
        cv::SetLogName("transport_peer");
        cv::SetLogLevel(cv::kLogLevelVerbose);
        const std::string workDir = argv[1];
        const auto self = static_cast<uint32_t>(std::stoul(argv[2], nullptr, 16));
        const size_t letters = std::stoul(argv[3]);
        const auto timeout = std::chrono::seconds(std::stoul(argv[4]));

        auto manager = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
        auto storage = cv::CreateDbStorage(workDir, manager);
        auto transport = std::make_shared<cv::ZarnTransport>(cv::VpnSdkLibraryLoader::GetCorvaneApi(),
                                                             cv::VpnSdkLibraryLoader::GetCorvaneApiVersion(),
                                                             std::chrono::milliseconds(100), storage, manager);
        cvtest::StoringCore core(storage, self);
        core.Subscribe(transport);
        transport->Resume();
        const bool done = core.WaitFor(
            [&] {
                size_t sent = 0;
                for (const auto& e : core.OfType(corvane_api::RECEIPT_UPDATED)) {
                    sent += e.receipt && e.receipt->GetType() == corvane_api::LETTER_DELIVERED &&
                            !e.receipt->GetName().empty();
                }
                return core.Count(corvane_api::NEW_LETTER) >= letters && sent >= letters;
            },
            timeout);
        transport->Pause();
        core.Unsubscribe();
        std::printf("letters %zu\n", core.Count(corvane_api::NEW_LETTER));
        return done ? 0 : 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transport_peer: %s\n", e.what());
        return 2;
    }
}
