#pragma once
// The frame handling of the agent bridge, apart from the network: decoding one client frame,
// dispatching the call to the hub and building the reply text. Also the token check and the
// query parsing of the upgrade request. Thread-safe: HandleFrame keeps no state.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/agentbridge/appbridge.h"

namespace pendrel::agentbridge {

struct FrameHooks {
  // The stored queue snapshot of a topic (GetQueue is served without the hub).
  std::function<std::vector<std::string>(const std::string&)> get_queue;
  // A client event: (name, whole frame text). May be empty.
  std::function<void(const std::string&, const std::string&)> on_agent_event;
  // The per-call log lines wait in the log's buffer: called when one begins to wait, to
  // have common::FlushLog run soon. Empty: flushed at once.
  std::function<void()> on_log_waiting;
  // Takes a call's reply frame text as soon as it is encoded, before the call's last log
  // line is written, so the reply does not wait for the log. Empty: HandleFrame gives it.
  std::function<void(std::string)> send_reply;
};

// Handles one frame: a call gives its reply frame text (unless hooks.send_reply took it);
// a client event or a frame that is not a readable call gives nothing. Never throws.
std::optional<std::string> HandleFrame(std::string_view frame, AppBridge& app,
                                       const FrameHooks& hooks);

// The error reply to a frame whose call cannot run now (error is the reply's text); nothing
// for a client event or a frame that is not a readable call. Logs the refusal. Never throws.
std::optional<std::string> RefusalReply(std::string_view frame, std::string_view error);

// The order key of a frame: for the calls whose order within one topic matters (typed
// input, terminal size) the topic named by its id or short id, else empty. Two spellings
// of one topic's id give the same key.
std::string FrameOrderKey(std::string_view frame);

// "turn-" and the current Unix time in nanoseconds.
std::string MakeTurnId();

// The first value of key in the query part of a request target, URL-decoded; nothing when
// the key is absent. Pairs with a bad percent escape are skipped.
std::optional<std::string> QueryValue(std::string_view target, std::string_view key);

// The path part of a request target.
std::string_view TargetPath(std::string_view target);

// Compares in constant time after trimming trailing white space of both texts.
bool TokenMatches(std::string_view given, std::string_view token);

std::string_view TrimTrailingSpace(std::string_view text);

}  // namespace pendrel::agentbridge
