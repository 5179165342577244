#include "tools/log.h"

#include <gtest/gtest.h>

namespace {

TEST(GuiLogTest, LoggerIsNamedAfterItsClass) {
  QObject object;
  EXPECT_EQ(cvgui::Log::getByObj(&object).className(), QStringLiteral("QObject"));
  EXPECT_EQ(cvgui::Log::getByClassName(QStringLiteral("Sidebar")).className(), QStringLiteral("Sidebar"));
}

}  // namespace
