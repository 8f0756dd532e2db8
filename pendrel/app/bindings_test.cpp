#include "pendrel/app/bindings.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/app/app.h"

namespace pendrel::app {
namespace {

TEST(BindingsTest, CallsByNameWithJsonResult) {
  SetVersion("9.9.9", "2601010000");
  auto hub = NewApp();
  common::Json r = CallBinding(*hub, "GetAppVersion", common::Json::array());
  EXPECT_EQ(r, (common::Json{{"version", "9.9.9"}, {"buildDate", "2601010000"}}));
  EXPECT_EQ(CallBinding(*hub, "GetInstanceID", nullptr), hub->GetInstanceID());
  SetVersion("dev", "");
}

TEST(BindingsTest, BadCallsGiveClearErrors) {
  auto hub = NewApp();
  struct Case {
    const char* method;
    common::Json args;
    const char* want;
  } cases[] = {
      {"NoSuchMethod", common::Json::array(), "未知的方法: NoSuchMethod"},
      {"GetAppVersion", common::Json::array({1}), "GetAppVersion: 需要 0 个参数，收到 1 个"},
      {"GetAppVersion", common::Json::object(), "GetAppVersion: 参数必须是数组"},
  };
  for (const auto& c : cases) {
    try {
      CallBinding(*hub, c.method, c.args);
      ADD_FAILURE() << c.method << " did not fail";
    } catch (const common::Error& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
  }
}

TEST(BindingsTest, NamesAreUnique) {
  auto names = BindingNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
}  // namespace pendrel::app
