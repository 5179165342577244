// The fixture of the full-window pages over the fake service.
#pragma once

#include <gtest/gtest.h>

#include "service_fake.h"

namespace cvtest {

// A page over the fake service; the boxes a test leaves open are rejected.
class ServicePageFixture : public ::testing::Test {
protected:
    void SetUp() override { installService(fake, state); }
    void TearDown() override
    {
        for (auto* box : visibleBoxes()) box->reject();
        settle();
    }

    template <typename Page>
    Page* show(Page* page)
    {
        page->resize(800, 600);
        page->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(page));
        return page;
    }

    FakeService fake;
    ServiceState state;
    RouteRecorder recorder;
};

} // namespace cvtest
