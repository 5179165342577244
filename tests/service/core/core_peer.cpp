// The second node of the Core exchange tests: a whole Core of its own that waits for a letter,
// marks it read, answers it, and exits once its answer was delivered.
//   core_peer TIMEOUT_SECONDS
// The work directory (XDG_DATA_HOME), the VPN network and the own node come from the environment.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "core/core.h"
#include "core/logger.h"
#include "store/storage.h"

namespace {

template <typename Pred>
bool WaitUntil(Pred done, std::chrono::steady_clock::time_point deadline)
{
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: core_peer TIMEOUT_SECONDS\n");
        return 1;
    }
    try {
        cv::SetLogName("corvane");
        cv::SetLogLevel(cv::kLogLevelVerbose);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::stoul(argv[1]));
        cv::Core core(std::chrono::milliseconds(100));
        if (!core.UpdateParameter("migration.skipped", 1)) return 2;
        auto storage = core.GetStorage();
        const uint32_t inbox = storage->GetRootMailFolderId(corvane_api::INBOX_FOLDER);

        std::vector<uint32_t> ids;
        if (!WaitUntil([&] { return !(ids = storage->GetLettersIdsByFolderId(inbox)).empty(); }, deadline)) return 3;
        const auto letter = storage->GetLetter(ids.front());
        if (!letter || !core.MarkLetterAsRead(letter->GetId(), true)) return 4;
        // Its delivery and read receipts have gone out once they carry envelope names.
        auto sentBack = [&](corvane_api::ReceiptType type) {
            for (const auto& r : storage->GetReceipts(letter->GetId())) {
                if (r->GetType() == type && !r->GetName().empty()) return true;
            }
            return false;
        };
        if (!WaitUntil([&] { return sentBack(corvane_api::LETTER_DELIVERED) && sentBack(corvane_api::LETTER_READ); },
                       deadline)) {
            return 5;
        }

        auto answer = std::make_shared<cv::Letter>();
        answer->SetSubject("Re: " + letter->GetSubject());
        answer->SetMessageText("Answer to: " + letter->GetMessage().text, true);
        answer->AddReceiver({letter->GetSenderId(), corvane_api::RECEIVER_TO});
        if (!core.SendLetter(answer)) return 6;
        auto delivered = [&] {
            for (const auto& r : storage->GetReceipts(answer->GetId())) {
                if (r->GetType() == corvane_api::LETTER_DELIVERED) return true;
            }
            return false;
        };
        if (!WaitUntil(delivered, deadline)) return 7;
        std::printf("answered %u\n", answer->GetId());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "core_peer: %s\n", e.what());
        return 10;
    }
}
