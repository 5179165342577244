// Requests as a client sends them, any bytes: parsed as the service's
// messages and taken through the converters and the mail store the way the
// request handlers do, then answered; an answer must always parse again.
//
// Input: one selector byte, then the message bytes. 0: GetLettersRequest
// (filter and page, read from a real store); 1: Letter (a composed letter taken
// over into a record and reported back); 2: a text repaired to UTF-8.
#include <google/protobuf/stubs/common.h>
#include <google/protobuf/stubs/logging.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/api_converters.h"
#include "core/encryption_manager.h"
#include "core/encryption_provider.h"
#include "core/letter.h"
#include "fuzz_util.h"
#include "letter.pb.h"
#include "store/storage.h"

namespace {

using cv::fuzz::Fail;

bool ValidUtf8(const std::string& text)
{
    return google::protobuf::internal::IsStructurallyValidUTF8(text.data(), static_cast<int>(text.size()));
}

std::shared_ptr<cv::Storage>& Store()
{
    static std::shared_ptr<cv::Storage> storage = [] {
        const auto dir = cv::fuzz::RunDir::Path() / "work";
        auto manager = std::make_shared<cv::EncryptionManager>(std::make_shared<cv::EncryptionProviderFactory>());
        auto made = cv::CreateDbStorage(dir.string(), manager);
        const uint32_t inbox = made->GetRootMailFolderId(corvane_api::INBOX_FOLDER);
        const char* subjects[] = {"Отчёт за май", "Счёт №45 (оплата)", "NOT urgent OR later", "\xC3\x28 broken"};
        int64_t date = 1700000000;
        for (const char* subject : subjects) {
            ++date;
            auto letter = std::make_shared<cv::Letter>(corvane_api::LETTER_INCOMING, date, std::to_string(date),
                                                       subject, std::string("текст ") + subject, 0x0A000002);
            letter->SetFolderId(inbox);
            letter->AddReceiver(cv::LetterReceiver(0x0A000001, corvane_api::RECEIVER_TO));
            if (!made->SaveLetter(letter, false)) Fail("seed store");
        }
        return made;
    }();
    return storage;
}

cv::FolderTypeLookup Folders()
{
    return [](uint32_t) -> std::optional<cv::MailFolderType> { return corvane_api::INBOX_FOLDER; };
}

template <typename Message>
void CheckAnswer(const Message& answer)
{
    std::string bytes;
    if (!answer.SerializeToString(&bytes)) Fail("answer does not serialize");
    Message again;
    if (!again.ParseFromString(bytes)) Fail("answer does not parse");
}

void GetLetters(const std::string& bytes)
{
    corvane_api::GetLettersRequest request;
    if (!request.ParseFromString(bytes)) return;
    // A filter the handlers refuse is refused by page and count alike.
    if (const auto error = cv::LettersFilterError(request.filter())) {
        if (error->empty() || !ValidUtf8(*error)) Fail("refusal without a readable reason");
        return;
    }
    auto& storage = Store();
    const auto filter = cv::MakeLettersFilter(request.filter());
    const auto pack = cv::MakeLettersPack(request.letters_start_number(), request.letters_count());
    const uint64_t total = storage->GetLettersCount(filter);
    const auto letters = storage->GetLetters(filter, pack);
    const uint64_t expected = total > pack.startPos ? std::min<uint64_t>(pack.count, total - pack.startPos) : 0;
    if (letters.size() != expected) Fail("a page does not match the count");
    corvane_api::LetterList answer;
    for (const auto& letter : letters) cv::FillProtoLetter(letter, answer.add_items(), Folders());
    CheckAnswer(answer);
}

void TakeLetter(const std::string& bytes)
{
    corvane_api::Letter message;
    if (!message.ParseFromString(bytes)) return;
    auto letter = std::make_shared<cv::Letter>();
    cv::FillLetterFromProto(&message, letter);
    if (letter->GetSubject() != message.subject()) Fail("subject changed");
    if (letter->GetReceivers().size() > static_cast<size_t>(message.receivers_size())) Fail("receivers added");
    corvane_api::Letter answer;
    cv::FillProtoLetter(letter, &answer, Folders());
    CheckAnswer(answer);
    if (answer.subject() != message.subject()) Fail("subject does not come back");
}

void Repair(const std::string& bytes)
{
    const std::string repaired = cv::ToValidUtf8(bytes);
    if (!ValidUtf8(repaired)) Fail("repaired text is not UTF-8");
    if (ValidUtf8(bytes) && repaired != bytes) Fail("a valid text was changed");
    if (cv::ToValidUtf8(repaired) != repaired) Fail("repair is not stable");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Parsing refuses texts that are not UTF-8 with a log line each time.
    static const bool quiet = [] {
        google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: GetLetters(bytes); break;
        case 1: TakeLetter(bytes); break;
        default: Repair(bytes); break;
    }
    return 0;
}
