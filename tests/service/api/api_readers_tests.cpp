// A call that holds the store for long delays neither the health check nor the reads of
// other clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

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

    // A stored attachment whose file is then replaced by a pipe: exporting it holds the store
    // (its lock, in the service) until the pipe is fed.
    const fs::path file = temp_.path() / "смета.txt";
    std::ofstream(file) << "data";
    corvane_api::CreateAttachmentRequest create;
    create.set_path(file.string());
    corvane_api::Attachment attachment;
    ASSERT_TRUE(Invoke([&](auto* c) { return stub.CreateAttachment(c, create, &attachment); }).ok());
    const fs::path stored = daemon.WorkDir() / "attachments" / std::to_string(attachment.id());
    ASSERT_TRUE(fs::remove(stored));
    ASSERT_EQ(::mkfifo(stored.c_str(), 0600), 0);

    const fs::path target = temp_.path() / "exported.txt";
    auto exported = std::async(std::launch::async, [&] {
        auto own =
            CorvaneApiService::NewStub(grpc::CreateChannel(daemon.address(), grpc::InsecureChannelCredentials()));
        corvane_api::ExportAttachmentRequest request;
        request.set_id(attachment.id());
        request.set_path(target.string());
        google::protobuf::Empty none;
        return Invoke([&](auto* c) { return own->ExportAttachmentToFile(c, request, &none); }).ok();
    });
    // The pipe opens for writing once the service has opened it for reading.
    int fd = -1;
    ASSERT_TRUE(WaitFor([&] { return (fd = ::open(stored.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 30000ms));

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
    byId.set_id(attachment.id());
    corvane_api::Attachment described;
    EXPECT_TRUE(Invoke([&](auto* c) { return client->GetAttachment(c, byId, &described); }).ok());
    EXPECT_EQ(described.name(), "смета.txt");
    // All of that while the export still waits for its file.
    EXPECT_EQ(exported.wait_for(0ms), std::future_status::timeout);

    ASSERT_EQ(::fcntl(fd, F_SETFL, 0), 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    ::close(fd);
    EXPECT_TRUE(exported.get());
    EXPECT_EQ(ReadFile(target), "data");
}

} // namespace
} // namespace cv::apitest
