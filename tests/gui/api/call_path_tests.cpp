// The call path's memory and wire contract, seen from the bridge's side.
#include <gtest/gtest.h>

#include <climits>

#include "api/corvane_api.h"
#include "api/corvane_api_native.h"
#include "fake_service.h"
#include "stdout_capture.h"

namespace {

using cvtest::FakeService;

// Makes one call in each form, with a request, with a response and with neither, then reads back
// what the fake recorded. The calls list keeps the order of the calls, so the indexes below follow
// the three lines that made them.
TEST(GuiCallPathTest, EachFormPassesOnlyItsBuffers)
{
    FakeService fake;
    fake.succeed("SetLogLevel");
    fake.answer("GetWorkDir", [] {
        corvane_api::WorkDirResponse r;
        r.set_work_dir("/w");
        return r;
    }());
    fake.succeed("StopCore");
    corvane_api::SetLogLevelRequest level;
    level.set_log_level(3);
    cvgui::CorvaneApiNative& native = fake.native();

    EXPECT_TRUE(native.callWithRequest("SetLogLevel", level));
    EXPECT_EQ(native.callWithResponse<corvane_api::WorkDirResponse>("GetWorkDir")->work_dir(), "/w");
    // The form without arguments takes no method name; the record shows it reaching the service as
    // StopCore.
    EXPECT_TRUE(native.call());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Level 3 is not a protobuf default, so the message has bytes to compare; a level of 0 would
    // serialize to nothing.
    EXPECT_EQ(calls[0].request, level.SerializeAsString());
    EXPECT_FALSE(calls[0].wantedResponse);
    EXPECT_FALSE(calls[1].request.has_value());
    EXPECT_TRUE(calls[1].wantedResponse);
    EXPECT_EQ(calls[2].method, "StopCore");
    EXPECT_FALSE(calls[2].request.has_value());
    EXPECT_FALSE(calls[2].wantedResponse);
}

TEST(GuiCallPathTest, AnswersThatCannotBeReadAreFailedCallsAndTheirBuffersAreFreed)
{
    // An answer is the returned flag, the response bytes and, when given, a length to claim
    // instead of the real one.
    struct Case {
        const char* name;
        FakeService::Answer answer;
    };
    corvane_api::WorkDirResponse good;
    good.set_work_dir("/w");
    const Case cases[] = {
        {"garbage bytes", {1, std::string("\x0a\xff\xff\xff\xff\x0f", 6), std::nullopt}},
        {"a length over INT_MAX", {1, good.SerializeAsString(), static_cast<std::uint64_t>(INT_MAX) + 1}},
        {"a length of 2^64-1", {1, good.SerializeAsString(), UINT64_MAX}},
        {"a buffer with a failure flag", {0, good.SerializeAsString(), std::nullopt}},
        {"a flag other than 1", {2, good.SerializeAsString(), std::nullopt}},
        {"a length of 0 with a buffer", {1, good.SerializeAsString(), 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both the fake and the capture are made anew for each case, so the log line found below
        // must come from this case's call.
        FakeService fake;
        fake.onRaw("GetWorkDir", [&](const FakeService::Call&) { return c.answer; });
        cvtest::StdoutCapture out;
        // Most cases carry a well-formed "/w" message, so a flag or length that went unchecked
        // would show up here as "/w" instead of the empty string.
        EXPECT_EQ(cvgui::corvaneApi().getWorkDir(), QString());
        EXPECT_NE(out.text().find("CorvaneApi: Failed to get work dir via API"), std::string::npos);
    }
    // The sanitizer build reports any response buffer left unfreed.
}

TEST(GuiCallPathTest, RequestOfDefaultsIsSentAsNoBytes)
{
    FakeService fake;
    fake.succeed("RemoveAttachment");
    // Id 0 is the protobuf default and serializes to zero bytes, which the service sees as no
    // request at all, not as an empty one.
    EXPECT_TRUE(cvgui::corvaneApi().removeAttachment(0));
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_FALSE(fake.calls()[0].request.has_value());
}

TEST(GuiCallPathTest, LibraryWithoutTheCallEntryIsUnavailable)
{
    // Any library lacking the entries, for instance the C library itself.
    cvtest::StdoutCapture out;
    // Loading hands back an object even when it fails; isLoaded tells the two apart, and the
    // printed text names the entry that was looked for.
    auto native = cvgui::CorvaneApiNative::load(QStringLiteral("libc.so.6"));
    EXPECT_FALSE(native->isLoaded());
    EXPECT_NE(out.text().find("Failed to load Corvane API library: "), std::string::npos);
    EXPECT_NE(out.text().find("corvane_api_version"), std::string::npos) << out.text();
}

TEST(GuiCallPathTest, DefaultLibraryIsBesideTheExecutable)
{
    // Compares the ending alone, because the leading directory depends on where the test
    // executable was built.
    EXPECT_TRUE(cvgui::CorvaneApiNative::defaultLibraryPath().endsWith(QStringLiteral("/api/lib/libcorvane.so")))
        << cvgui::CorvaneApiNative::defaultLibraryPath().toStdString();
}

} // namespace
