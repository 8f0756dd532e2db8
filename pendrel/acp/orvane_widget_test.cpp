/*
 * Tests the widget checks as pure functions on hand-built JSON, then through a client attached to
 * a fake agent. Capability and Visible build valid input, which the negative cases spoil in a
 * chosen place so that the result points to one check. In the client tests Announce runs before
 * Attach, so that the initialize reply carries the capability, and Settle comes between a
 * notification and the look at events_. Reemitted then shows what the client has stored, as
 * opposed to what it sent at the time.
 */
#include "pendrel/acp/orvane_widget.h"

#include <gtest/gtest.h>

#include "pendrel/acp/client.h"
#include "pendrel/acp/fake_agent_test.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

using common::Json;

const std::string kUrl = "http://127.0.0.5:4321/widget/x?a=1&token=t0k";

Json Capability() {
  return {{OrvaneCapabilityKey(),
           {{"widget",
             {{"protocol", "orvane.widget/v1"}, {"notificationMethod", OrvaneWidgetMethod()}}}}}};
}

// The member "extra" is unknown to the decoder; the accepted cases rely on it to show that
// re-encoding drops unknown members.
Json Visible(const std::string& session, const std::string& url = kUrl) {
  return {{"sessionId", session},
          {"protocol", "orvane.widget/v1"},
          {"visible", true},
          {"descriptor",
           {{"protocol", "orvane.widget/v1"},
            {"id", "w1"},
            {"title", "Board"},
            {"url", url},
            {"collapsible", true}}},
          {"extra", 1}};
}

// Spelled out as literals because the other tests build their input with these same functions and
// would not notice a changed name.
TEST(OrvaneWidgetTest, Names) {
  EXPECT_EQ(OrvaneCapabilityKey(), "pendrel.dev/orvane");
  EXPECT_EQ(OrvaneWidgetMethod(), "_pendrel.dev/orvane/widget");
}

TEST(OrvaneWidgetTest, LoopbackUrl) {
  struct Case {
    std::string url;
    bool want;
  };
  // The rows with two tokens pin down that the first one decides: "token=x&token=" passes and
  // "token=&token=x" does not. The mixed-case row shows that scheme and host ignore case.
  const std::vector<Case> cases = {
      {kUrl, true},
      {"HTTP://LocalHost/w?token=x", true},
      {"http://[::1]:8080/?token=x", true},
      {"http://127.255.0.1/?token=x&token=", true},
      {"http://192.168.1.5:4321/widget?token=t0k", false},
      {"https://127.0.0.1/?token=x", false},
      {"http://127.0.0.1/w", false},
      {"http://127.0.0.1/w?token=", false},
      {"http://127.0.0.1/w?token=&token=x", false},
      {"http://user:pw@127.0.0.1/?token=x", false},
      {"http://localhost.example.com/?token=x", false},
      {"http:///?token=x", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHTTPWidgetURL(c.url), c.want) << c.url;
}

TEST(OrvaneWidgetTest, CapabilityMustMatchExactly) {
  EXPECT_TRUE(parseOrvaneWidgetCapability(Capability()));
  Json wrong_method = Capability();
  wrong_method[OrvaneCapabilityKey()]["widget"]["notificationMethod"] = "_other/orvane/widget";
  Json wrong_protocol = Capability();
  wrong_protocol[OrvaneCapabilityKey()]["widget"]["protocol"] = "orvane.widget/v2";
  Json wrong_type = Capability();
  wrong_type[OrvaneCapabilityKey()]["widget"] = "yes";
  // Json() is null and fails the object test at once, while Json::object() gets past it and fails
  // on the missing key.
  for (const Json& meta : {wrong_method, wrong_protocol, wrong_type, Json(), Json::object()}) {
    EXPECT_FALSE(parseOrvaneWidgetCapability(meta)) << meta.dump();
  }
}

TEST(OrvaneWidgetTest, NotificationChecks) {
  const auto cap = parseOrvaneWidgetCapability(Capability());
  // Takes the JSON by value, so each row alters its own copy, and calls can be nested to change
  // two members.
  auto with = [](Json j, const std::string& pointer, Json value) {
    j[Json::json_pointer(pointer)] = std::move(value);
    return j;
  };
  Json no_descriptor = Visible("s1");
  no_descriptor.erase("descriptor");
  struct Case {
    std::string raw;
    bool announced;
    std::string error;
  };
  // Rows follow the order of the checks. Each input is valid up to the check it aims at, so the
  // message tells which one stopped it; putting the checks in another order can change the
  // expected text.
  const std::vector<Case> cases = {
      {Visible("s1").dump(), false, "initialize 未声明 Orvane Widget 能力"},
      {"{broken", true, "通知参数不是有效 JSON"},
      {with(Visible("s1"), "/visible", "yes").dump(), true, "通知参数不是有效 JSON"},
      {with(Visible("s1"), "/protocol", "orvane.widget/v0").dump(), true, "Widget 协议不匹配"},
      {Visible("old").dump(), true, "Widget sessionId 与当前 ACP 会话不匹配"},
      {Visible("").dump(), true, "Widget sessionId 与当前 ACP 会话不匹配"},
      {no_descriptor.dump(), true, "visible=true 缺少 descriptor"},
      {with(Visible("s1"), "/descriptor/title", "").dump(), true, "descriptor 声明不完整"},
      {with(Visible("s1"), "/descriptor/protocol", "x").dump(), true, "descriptor 声明不完整"},
      {Visible("s1", "https://127.0.0.1/?token=x").dump(), true,
       "descriptor.url 必须是带 token 的 loopback HTTP 地址"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::ErrorOf([&] {
                sanitizeOrvaneWidgetNotification(c.raw, c.announced ? cap : std::nullopt, "s1");
              }),
              c.error)
        << c.raw;
  }
  // Accepted: re-encoded with the known members only.
  auto shown = sanitizeOrvaneWidgetNotification(Visible("s1").dump(), cap, "s1");
  // Compares the whole text, so member order counts too: with sorted keys the descriptor would
  // come first and this would fail.
  EXPECT_EQ(ToJson(shown).dump(),
            R"({"sessionId":"s1","protocol":"orvane.widget/v1","visible":true,"descriptor":)"
            R"({"protocol":"orvane.widget/v1","id":"w1","title":"Board","url":")" +
                kUrl + R"(","collapsible":true}})");
  // Hidden: the descriptor is not checked and is dropped.
  auto hidden = sanitizeOrvaneWidgetNotification(
      with(with(Visible("s1"), "/visible", false), "/descriptor/url", "ftp://x").dump(), cap, "s1");
  // The ftp address would be refused in a visible notification; here it is neither checked nor
  // passed on.
  EXPECT_EQ(ToJson(hidden).dump(),
            R"({"sessionId":"s1","protocol":"orvane.widget/v1","visible":false})");
}

class OrvaneWidgetClientTest : public fake::FakeAgentTest {
 protected:
  // Puts the capability under capabilities._meta of the initialize reply. Call it before Attach,
  // or the client gets an answer without it.
  void Announce() {
    agent_.On("initialize", [](fake::FakeAgent& a, const Json& m) {
      a.Reply(m["id"], {{"protocolVersion", 1}, {"capabilities", {{"_meta", Capability()}}}});
    });
  }
  // Clears the recorded events first, so the result holds only what EmitSessionInfo sends again.
  // Read earlier events before calling this.
  std::vector<std::string> Reemitted() {
    events_.Clear();
    client_->EmitSessionInfo();
    return events_.DataOf("orvane_widget");
  }
};

TEST_F(OrvaneWidgetClientTest, NeverAnnouncedIsIgnored) {
  Attach();
  // Valid in itself, so the missing announcement is the only reason left to ignore it.
  agent_.Notify(OrvaneWidgetMethod(), Visible("sess-1"));
  Settle();
  EXPECT_TRUE(events_.DataOf("orvane_widget").empty());
  EXPECT_TRUE(Reemitted().empty());
}

TEST_F(OrvaneWidgetClientTest, ShownThenHiddenWithBrokenDescriptor) {
  Announce();
  Attach();
  agent_.Notify(OrvaneWidgetMethod(), Visible("sess-1"));
  Settle();
  auto shown = events_.DataOf("orvane_widget");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_FALSE(Json::parse(shown[0]).contains("extra"));
  // The same encoded string is stored and emitted, so the repeat must equal the first event
  // exactly.
  EXPECT_EQ(Reemitted(), shown);

  Json hidden = Visible("sess-1");
  hidden["visible"] = false;
  // An empty id and no title or url: enough to reject a visible notification, but not a hidden
  // one.
  hidden["descriptor"] = {{"id", ""}};
  events_.Clear();
  agent_.Notify(OrvaneWidgetMethod(), hidden);
  Settle();
  EXPECT_EQ(events_.DataOf("orvane_widget"),
            std::vector<std::string>{
                R"({"sessionId":"sess-1","protocol":"orvane.widget/v1","visible":false})"});
  // Hiding emptied the stored widget, so there is nothing to send again.
  EXPECT_TRUE(Reemitted().empty());
}

TEST_F(OrvaneWidgetClientTest, RejectedKeepsState) {
  Announce();
  Attach();
  agent_.Notify(OrvaneWidgetMethod(), Visible("sess-1"));
  agent_.Notify(OrvaneWidgetMethod(), Visible("sess-0"));  // an older session
  // A hide request from another session must not take down the current widget.
  Json hidden = Visible("sess-0");
  hidden["visible"] = false;
  agent_.Notify(OrvaneWidgetMethod(), hidden);
  Settle();
  // Three notifications went out, but only the first matches the session and gives an event.
  EXPECT_EQ(events_.DataOf("orvane_widget").size(), 1u);
  EXPECT_EQ(Reemitted().size(), 1u);
}

}  // namespace
}  // namespace pendrel::acp
