// gui_peer_node ROOT: the other node of a two-node network for the GUI's live
// tests. Creates a vpnsim network (0000000A "Alpha", 0000000B "Beta") under
// ROOT/net, runs the service of node 0000000B on it and prints
// "ready <network dir>". Then, per line on standard input:
//   read  - waits for the first letter of its inbox, marks it read and prints "read <id>"
//   stop  - stops the service and ends (also at the end of input)
// It speaks to its service through the service's own client, so the GUI
// test process never holds that second set of message classes.
#include <iostream>
#include <string>

#include "tests/service/api/daemon_harness.h"

using namespace cv::apitest;

namespace {

template <typename Call>
bool Invoke(Call call)
{
    grpc::ClientContext context;
    context.set_deadline(In(30000ms));
    return call(&context).ok();
}

uint32_t Inbox(Daemon& daemon)
{
    google::protobuf::Empty empty;
    corvane_api::MailFolderList folders;
    if (!Invoke([&](auto* c) { return daemon.Stub().GetMailFolders(c, empty, &folders); })) return 0;
    for (const auto& folder : folders.items()) {
        if (folder.type() == corvane_api::INBOX_FOLDER) return folder.id();
    }
    return 0;
}

uint32_t FirstInboxLetter(Daemon& daemon)
{
    corvane_api::GetLettersRequest request;
    request.mutable_filter()->set_mail_folder_id(Inbox(daemon));
    request.set_letters_count(10);
    corvane_api::LetterList list;
    if (!Invoke([&](auto* c) { return daemon.Stub().GetLetters(c, request, &list); })) return 0;
    return list.items_size() > 0 ? list.items(0).id() : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: gui_peer_node ROOT\n";
        return 2;
    }
    const fs::path root = argv[1];
    fs::create_directories(root);
    VpnNetwork network(root / "net", {"0000000A=Alpha", "0000000B=Beta"});
    Daemon daemon(root, network, "0000000B", {"CORVANE_TEST_API_RECEIVE_PERIOD_SECONDS=1"});
    if (!daemon.WaitServing()) {
        std::cout << "failed " << daemon.Log() << std::endl;
        return 1;
    }
    // A fresh store holds its transport back for a migration until it is skipped.
    corvane_api::UpdateParameterValueRequest skip;
    skip.set_key_name("migration.skipped");
    skip.set_value(1);
    google::protobuf::Empty empty;
    if (!Invoke([&](auto* c) { return daemon.Stub().UpdateParameterValue(c, skip, &empty); })) {
        std::cout << "failed to skip the migration" << std::endl;
        return 1;
    }
    std::cout << "ready " << network.dir().string() << std::endl;

    std::string command;
    while (std::getline(std::cin, command) && command != "stop") {
        if (command != "read") continue;
        uint32_t id = 0;
        WaitFor([&] { return (id = FirstInboxLetter(daemon)) != 0; }, 90000ms);
        corvane_api::MarkLetterAsReadRequest read;
        read.set_letter_id(id);
        read.set_read(true);
        const bool marked = id != 0 && Invoke([&](auto* c) { return daemon.Stub().MarkLetterAsRead(c, read, &empty); });
        std::cout << (marked ? "read " + std::to_string(id) : std::string("failed to read")) << std::endl;
    }
    const auto code = daemon.Stop();
    const std::string report = daemon.SanitizerReport();
    if (!report.empty()) std::cerr << report;
    return code == 0 && report.empty() ? 0 : 1;
}
