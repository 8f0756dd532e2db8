#include <gtest/gtest.h>

#include <atomic>

#include "pendrel/acp/client.h"
#include "pendrel/acp/fake_agent_test.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

using common::Json;
using fake::AttachOptions;
using fake::Event;

class ClientSessionTest : public fake::FakeAgentTest {
 protected:
  void AnnounceAuth() {
    agent_.On("initialize", [](fake::FakeAgent& a, const Json& m) {
      a.Reply(m["id"], {{"protocolVersion", 1},
                        {"authMethods",
                         {{{"id", "login"}, {"name", "Log in"}, {"description", "browser"}},
                          {{"id", "key"}, {"name", "API key"}}}}});
    });
    agent_.On("session/new", [this](fake::FakeAgent& a, const Json& m) {
      if (++news_ == 1) {
        a.ReplyError(m["id"], -32000, "Authentication required");
      } else {
        a.Reply(m["id"], {{"sessionId", "sess-auth"}});
      }
    });
  }
  std::atomic<int> news_{0};
};

TEST_F(ClientSessionTest, FailedLoadCreatesNewSessionWithoutErrorEvent) {
  agent_.On("session/load", [](fake::FakeAgent& a, const Json& m) {
    a.ReplyError(m["id"], -32002, "Resource not found");
  });
  Attach({.existing_session_id = "old-1"});

  EXPECT_EQ(client_->GetSessionID(), "sess-1");
  EXPECT_EQ(events_.DataOf("session"), std::vector<std::string>{R"({"sessionId":"sess-1"})"});
  // Not restoring: live chunks pass.
  agent_.Update(
      {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}});
  Settle();
  EXPECT_EQ(events_.DataOf("delta"), std::vector<std::string>{"hi"});
}

TEST_F(ClientSessionTest, ResumedSessionKeepsAskedIdAndDropsReplay) {
  agent_.On("session/load", [](fake::FakeAgent& a, const Json& m) {
    a.SetSessionId(m["params"]["sessionId"]);
    a.Reply(m["id"], Json::object());
  });
  Attach({.existing_session_id = "old-1"});

  EXPECT_EQ(client_->GetSessionID(), "old-1");
  auto load = agent_.Requests("session/load");
  ASSERT_EQ(load.size(), 1u);
  EXPECT_EQ(load[0]["params"],
            Json::parse(R"({"sessionId":"old-1","cwd":")" + (dir_.Path() / "work").string() +
                        R"(","mcpServers":[]})"));
  EXPECT_TRUE(agent_.Requests("session/new").empty());

  agent_.Update({{"sessionUpdate", "agent_message_chunk"},
                 {"content", {{"type", "text"}, {"text", "old answer"}}}});
  agent_.Update({{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}});
  agent_.Update(
      {{"sessionUpdate", "available_commands_update"}, {"availableCommands", Json::array()}});
  Settle();
  EXPECT_EQ(Events(),
            (std::vector<Event>{
                {"session", "{}"},
                {"commands",
                 R"({"sessionUpdate":"available_commands_update","availableCommands":[]})"}}));
}

TEST_F(ClientSessionTest, ForkOnlyWithCapabilityAndId) {
  struct Case {
    const char* name;
    bool can_fork;
    Json fork_reply;
    std::vector<std::string> methods;  // session methods asked, in order
    std::string session_id;
  };
  const std::vector<Case> cases = {
      {"forks", true, {{"sessionId", "fork-1"}}, {"session/fork"}, "fork-1"},
      {"no capability", false, {{"sessionId", "fork-1"}}, {"session/new"}, "sess-1"},
      {"reply without id", true, Json::object(), {"session/fork", "session/new"}, "sess-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TempDir dir;
    fake::FakeAgent agent;
    fake::EventLog events;
    agent.On("initialize", [&](fake::FakeAgent& a, const Json& m) {
      Json caps = Json::object();
      if (c.can_fork) caps["sessionCapabilities"] = {{"fork", Json::object()}};
      a.Reply(m["id"], {{"protocolVersion", 1}, {"agentCapabilities", caps}});
    });
    agent.On("session/fork",
             [&](fake::FakeAgent& a, const Json& m) { a.Reply(m["id"], c.fork_reply); });
    auto client = fake::AttachClient(agent, events,
                                     {.work_dir = dir.Path().string(),
                                      .data_dir = dir.Path().string(),
                                      .parent_session_id = "parent-1"});
    std::vector<std::string> methods;
    for (const Json& m : agent.Received()) {
      std::string method = m.value("method", "");
      if (method.starts_with("session/")) methods.push_back(method);
    }
    EXPECT_EQ(methods, c.methods);
    if (c.methods[0] == "session/fork") {
      EXPECT_EQ(agent.Requests("session/fork")[0]["params"]["sessionId"], "parent-1");
    }
    EXPECT_EQ(client->GetSessionID(), c.session_id);
    client->Stop();
  }
}

TEST_F(ClientSessionTest, AuthenticationRequiredOffersMethodsThenSucceeds) {
  AnnounceAuth();
  agent_.On("authenticate",
            [](fake::FakeAgent& a, const Json& m) { a.Reply(m["id"], Json::object()); });
  Attach();

  EXPECT_TRUE(client_->IsActive());
  EXPECT_EQ(events_.DataOf("auth_methods"),
            std::vector<std::string>{R"([{"id":"login","name":"Log in","description":"browser"},)"
                                     R"({"id":"key","name":"API key","description":null}])"});
  client_->RespondAuth("key");
  ASSERT_TRUE(events_.WaitFor("session"));
  EXPECT_EQ(agent_.Requests("authenticate").at(0)["params"], Json::parse(R"({"methodId":"key"})"));
  EXPECT_EQ(client_->GetSessionID(), "sess-auth");
  client_->RespondAuth("key");  // no longer waiting: nothing happens
  EXPECT_EQ(agent_.Requests("authenticate").size(), 1u);
}

TEST_F(ClientSessionTest, AuthenticationCancelOrFailureStopsClient) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<Event> events;
  };
  const std::vector<Case> cases = {
      {"cancelled", "", {}},
      {"refused",
       "login",
       {{"stderr", "认证失败: authenticate RPC error -32001: bad login"},
        {"status", "auth_failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::TempDir dir;
    fake::FakeAgent agent;
    fake::EventLog events;
    std::atomic<int> news{0};
    agent.On("initialize", [](fake::FakeAgent& a, const Json& m) {
      a.Reply(m["id"], {{"authMethods", {{{"id", "login"}, {"name", "Log in"}}}}});
    });
    agent.On("session/new", [&](fake::FakeAgent& a, const Json& m) {
      ++news;
      a.ReplyError(m["id"], -32000, "Unauthorized");
    });
    agent.On("authenticate",
             [](fake::FakeAgent& a, const Json& m) { a.ReplyError(m["id"], -32001, "bad login"); });
    auto client = fake::AttachClient(
        agent, events, {.work_dir = dir.Path().string(), .data_dir = dir.Path().string()});
    events.Clear();
    client->RespondAuth(c.method);
    auto deadline = std::chrono::steady_clock::now() + fake::kWait;
    while (client->IsActive() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(client->IsActive());
    std::vector<Event> got;
    for (const Event& e : events.All()) {
      if (e.type == "stderr" || e.type == "status") got.push_back(e);
    }
    EXPECT_EQ(got, c.events);
    EXPECT_EQ(news.load(), 1);
    // The sign-in runs on a thread of its own that still reports into `events` while it
    // stops the client: it must be done before `events` goes out of scope.
    deadline = std::chrono::steady_clock::now() + fake::kWait;
    while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(client.use_count(), 1);
  }
}

TEST_F(ClientSessionTest, SettersFallBackOnlyForUnknownMethod) {
  struct Case {
    int code;
    bool fallback;
  };
  for (const Case c : {Case{-32601, true}, Case{-32602, true}, Case{-32600, false}}) {
    SCOPED_TRACE(c.code);
    fake::TempDir dir;
    fake::FakeAgent agent;
    fake::EventLog events;
    agent.On("session/set_config_option",
             [&](fake::FakeAgent& a, const Json& m) { a.ReplyError(m["id"], c.code, "nope"); });
    agent.On("session/set_model",
             [](fake::FakeAgent& a, const Json& m) { a.Reply(m["id"], Json::object()); });
    auto client = fake::AttachClient(
        agent, events, {.work_dir = dir.Path().string(), .data_dir = dir.Path().string()});
    std::string reply = client->SetModel("m-2", "prov");
    auto fallback = agent.Requests("session/set_model");
    if (c.fallback) {
      EXPECT_EQ(reply, "{}");
      ASSERT_EQ(fallback.size(), 1u);
      EXPECT_EQ(fallback[0]["params"],
                Json::parse(R"({"sessionId":"sess-1","modelId":"m-2","providerId":"prov"})"));
    } else {
      EXPECT_EQ(Json::parse(reply), (Json{{"code", c.code}, {"message", "nope"}}));
      EXPECT_TRUE(fallback.empty());
    }
    EXPECT_EQ(agent.Requests("session/set_config_option").at(0)["params"],
              Json::parse(R"({"sessionId":"sess-1","configId":"model","value":"m-2"})"));
    client->Stop();
  }
}

TEST_F(ClientSessionTest, SetConfigOptionErrors) {
  agent_.On("session/set_config_option", [](fake::FakeAgent& a, const Json& m) {
    if (m["params"]["configId"] == "quiet") {
      a.Send({{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32000}}}});
    } else {
      a.ReplyError(m["id"], -32600, "bad \"value\"");
    }
  });
  Attach();
  EXPECT_EQ(test::ErrorOf([&] { client_->SetConfigOption(" \t", "x"); }),
            "config option id is empty");
  EXPECT_EQ(test::ErrorOf([&] { client_->SetConfigOption("effort\"1", "x"); }),
            R"(ACP set config option "effort\"1" failed (-32600): bad "value")");
  EXPECT_EQ(test::ErrorOf([&] { client_->SetConfigOption("quiet", "x"); }),
            R"(ACP set config option "quiet" failed: {"code":-32000,"message":""})");
}

TEST_F(ClientSessionTest, SettersNeedSession) {
  agent_.On("session/new",
            [](fake::FakeAgent& a, const Json& m) { a.Reply(m["id"], Json::object()); });
  Attach();
  EXPECT_EQ(test::ErrorOf([&] { client_->SetModel("m", ""); }), "no active session");
  EXPECT_EQ(test::ErrorOf([&] { client_->SetMode("plan"); }), "no active session");
  EXPECT_EQ(test::ErrorOf([&] { client_->SetConfigOption("x", "y"); }), "no active session");
  client_->Cancel();  // without a session nothing is sent
  Settle();
  EXPECT_TRUE(agent_.Requests("session/cancel").empty());
}

TEST_F(ClientSessionTest, ConfigOptionsView) {
  Attach();
  events_.Clear();
  client_->applyConfigOptions(R"({"other":1})");
  client_->applyConfigOptions(R"({"configOptions":[{"id":"effort","name":"Effort","type":"select",
      "currentValue":"high","options":[{"value":"high","name":"High"}]}]})");
  client_->applyConfigOptions(R"({"configOptions":[
      {"id":"mode","name":"Mode","type":"select","currentValue":"plan",
       "options":[{"value":"plan","name":"Plan","description":"think first"}]},
      {"id":"model","name":"Model","category":"model","type":"select","currentValue":7,
       "options":[{"value":"m1","name":"M1"}]}]})");
  EXPECT_EQ(
      events_.DataOf("session"),
      (std::vector<std::string>{
          R"({"configOptions":[{"id":"effort","name":"Effort","type":"select","currentValue":"high",)"
          R"("options":[{"value":"high","name":"High"}]}]})",
          R"({"configOptions":[{"id":"mode","name":"Mode","type":"select","currentValue":"plan",)"
          R"("options":[{"value":"plan","name":"Plan","description":"think first"}]},)"
          R"({"id":"model","name":"Model","category":"model","type":"select","currentValue":7,)"
          R"("options":[{"value":"m1","name":"M1"}]}],)"
          R"("modes":{"availableModes":[{"id":"plan","name":"Plan","description":"think first"}],)"
          R"("currentModeId":"plan"},)"
          R"("models":{"availableModels":[{"modelId":"m1","name":"M1"}],"currentModelId":""}})"}));
  // The agent's own model list wins over the hub's.
  EXPECT_FALSE(client_->EnsureModelOptions({{{"modelId", "x"}, {"name", "X"}}}, "x"));
  EXPECT_EQ(events_.DataOf("session").size(), 2u);
}

TEST_F(ClientSessionTest, EnsureModelOptionsFillsInOnce) {
  Attach();
  events_.Clear();
  EXPECT_FALSE(client_->EnsureModelOptions({}, "x"));
  EXPECT_TRUE(
      client_->EnsureModelOptions({{{"modelId", "x"}, {"name", "X"}, {"providerId", "p"}}}, "x"));
  EXPECT_FALSE(client_->EnsureModelOptions({{{"modelId", "y"}}}, "y"));
  const std::string view =
      R"({"models":{"availableModels":[{"modelId":"x","name":"X","providerId":"p"}],"currentModelId":"x"}})";
  EXPECT_EQ(events_.DataOf("session"), std::vector<std::string>{view});

  // Re-emission after a front end re-attaches: session, configuration, commands.
  agent_.Update(
      {{"sessionUpdate", "available_commands_update"}, {"availableCommands", Json::array()}});
  Settle();
  events_.Clear();
  client_->EmitSessionInfo();
  EXPECT_EQ(events_.Types(), (std::vector<std::string>{"session", "session", "commands"}));
  EXPECT_EQ(events_.DataOf("session"),
            (std::vector<std::string>{R"({"sessionId":"sess-1"})", view}));
}

TEST_F(ClientSessionTest, CancelNotifiesSession) {
  Attach();
  client_->Cancel();
  auto cancel =
      agent_.WaitFor([](const Json& m) { return m.value("method", "") == "session/cancel"; });
  ASSERT_TRUE(cancel);
  EXPECT_FALSE(cancel->contains("id"));
  EXPECT_EQ((*cancel)["params"], Json::parse(R"({"sessionId":"sess-1"})"));
}

TEST(ClientCwdTest, AnnouncedWorkDirectory) {
  struct Case {
    std::string work_dir, remote_os, remote_cwd, want;
  };
  const std::vector<Case> cases = {
      {"/home/u/proj", "", "", "/home/u/proj"},
      {"ssh://u@host:2222/srv/app", "", "", "/srv/app"},
      {"ssh://u@host/c/work", "windows", "", "C:\\work"},
      {"ssh://u@host/srv/app", "linux", "/resolved", "/resolved"},
      {"ssh://u@host/srv/app", "windows", "/d/code", "D:\\code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work_dir + " " + c.remote_os);
    auto client = Client::NewClient(pendrel::test::SharedExecutor(), "t", c.work_dir, "x",
                                    "/nonexistent", nullptr, nullptr, nullptr);
    if (!c.remote_os.empty()) client->SetRemote(c.remote_os, c.remote_cwd);
    EXPECT_EQ(client->acpCwd(), c.want);
  }
}

}  // namespace
}  // namespace pendrel::acp
