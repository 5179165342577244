// A call that holds the store for long delays neither the health check nor the reads of
// other clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <vector>

#include "tests/service/api/service_fixture.h"

namespace cv::apitest {
namespace {

TEST_F(ApiServiceTest, ALongStoreCallDelaysNoOtherClient)
{
    Daemon& daemon = Start();
    auto& stub = daemon.Stub();
    google::protobuf::Empty empty;
    corvane_api::Letter draft;
    draft.set_subject("Черновик");
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.SaveLetter(c, draft, &empty); }).ok());

    // Stored attachments whose files are then replaced by pipes: exporting one holds the store
    // (its lock, in the service) until its pipe is fed. More exports than the library has
    // threads for calls: all but the first wait for the store.
    constexpr int kExports = 12;
    const fs::path file = temp_.path() / "смета.txt";
    std::ofstream(file) << "data";
    std::vector<corvane_api::Attachment> attachments(kExports);
    std::vector<fs::path> pipes;
    for (auto& attachment : attachments) {
        corvane_api::CreateAttachmentRequest create;
        create.set_path(file.string());
        ASSERT_TRUE(Invoke([&](auto* c) { return stub.CreateAttachment(c, create, &attachment); }).ok());
        pipes.push_back(daemon.WorkDir() / "attachments" / std::to_string(attachment.id()));
        ASSERT_TRUE(fs::remove(pipes.back()));
        ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
    }
    std::vector<std::future<bool>> exported;
    for (int i = 0; i < kExports; ++i) {
        exported.push_back(std::async(std::launch::async, [&, i] {
            auto own =
                CorvaneApiService::NewStub(grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
            corvane_api::ExportAttachmentRequest request;
            request.set_id(attachments[i].id());
            request.set_path((temp_.path() / ("exported" + std::to_string(i) + ".txt")).string());
            google::protobuf::Empty none;
            return Invoke([&](auto* c) { return own->ExportAttachmentToFile(c, request, &none); }).ok();
        }));
    }
    // A pipe opens for writing once the service has opened it for reading; it then gets its
    // data and its end.
    std::vector<bool> fed(kExports, false);
    auto feedOpenPipes = [&] {
        int opened = 0;
        for (int i = 0; i < kExports; ++i) {
            if (fed[i]) continue;
            const int fd = ::open(pipes[i].c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) continue;
            EXPECT_EQ(::write(fd, "data", 4), 4);
            ::close(fd);
            fed[i] = true;
            ++opened;
        }
        return opened;
    };
    // The first export is inside the store once its pipe has a reader; it is fed only below.
    int first = -1;
    int firstFd = -1;
    ASSERT_TRUE(WaitFor(
        [&] {
            for (int i = 0; i < kExports && first < 0; ++i) {
                firstFd = ::open(pipes[i].c_str(), O_WRONLY | O_NONBLOCK);
                if (firstFd >= 0) first = i;
            }
            return first >= 0;
        },
        30000ms));

    // Another client, while the export holds the store.
    auto other = grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials());
    auto client = CorvaneApiService::NewStub(other);
    EXPECT_TRUE(HealthServing(other));
    corvane_api::CorvaneStatusResponse status;
    EXPECT_TRUE(Invoke([&](auto* c) { return client->GetStatus(c, empty, &status); }).ok());
    corvane_api::MailFolderList folders;
    EXPECT_TRUE(Invoke([&](auto* c) { return client->GetMailFolders(c, empty, &folders); }).ok());
    uint32_t drafts = 0;
    for (const auto& folder : folders.items()) {
        if (folder.type() == corvane_api::DRAFTS_FOLDER) drafts = folder.id();
    }
    corvane_api::GetLettersRequest page;
    page.mutable_filter()->set_mail_folder_id(drafts);
    page.set_letters_count(30);
    corvane_api::LetterList letters;
    EXPECT_TRUE(Invoke([&](auto* c) { return client->GetLetters(c, page, &letters); }).ok());
    EXPECT_EQ(letters.items_size(), 1);
    corvane_api::LettersCountResponse count;
    EXPECT_TRUE(Invoke([&](auto* c) { return client->GetLettersCount(c, page.filter(), &count); }).ok());
    EXPECT_EQ(count.count(), 1u);
    corvane_api::GetByIdRequest byId;
    byId.set_id(attachments[0].id());
    corvane_api::Attachment described;
    EXPECT_TRUE(Invoke([&](auto* c) { return client->GetAttachment(c, byId, &described); }).ok());
    EXPECT_EQ(described.name(), "смета.txt");
    // All of that while the exports still wait for their files.
    for (auto& call : exported) {
        EXPECT_EQ(call.wait_for(0ms), std::future_status::timeout);
    }

    EXPECT_EQ(::write(firstFd, "data", 4), 4);
    ::close(firstFd);
    fed[first] = true;
    ASSERT_TRUE(WaitFor(
        [&] {
            feedOpenPipes();
            return std::all_of(fed.begin(), fed.end(), [](bool done) { return done; });
        },
        60000ms));
    for (int i = 0; i < kExports; ++i) {
        EXPECT_TRUE(exported[i].get()) << i;
        EXPECT_EQ(ReadFile(temp_.path() / ("exported" + std::to_string(i) + ".txt")), "data") << i;
    }
}

} // namespace
} // namespace cv::apitest
