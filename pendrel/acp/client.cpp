// The transport of a Client: starting or attaching the agent, the two readers, requests
// matched to their replies, the lines written to the agent, acp.log and stopping.
#include "pendrel/acp/client.h"
#include "pendrel/acp/wire.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/line_splitter.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/wake_batch.h"
#include "pendrel/platform/tool_path.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"

namespace pendrel::acp {

// One waiting call: filled by the stdout reader with the reply, or marked stopped when
// the agent's output has ended.
struct Client::Pending {
  std::mutex mu;
  std::condition_variable cv;
  // Optional because an empty string is a real reply: handleLine delivers one when a response has
  // neither result nor error.
  std::optional<std::string> value;  // guarded by mu
  bool stopped = false;              // guarded by mu
};

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;
// The comparison is strict, so a line of exactly this size is still forwarded. It also bounds how
// much of an unfinished line readStderr holds.
constexpr std::size_t kMaxStderrLineBytes = 1024 * 1024;
constexpr std::size_t kRequestExcerptBytes = 300;
constexpr std::size_t kReceivedExcerptBytes = 500;
constexpr std::size_t kKeptLogCopies = 10;
// A buffer that grew past this for one long log line is released instead of kept for the life of
// the client.
constexpr std::size_t kKeptLogLineBytes = 64 * 1024;
// Stderr lines that begin with this go to acp.log but are not sent on as events.
constexpr std::string_view kParseFailureLine = "Failed to parse JSON message:";
// Texts of a session set-up failure that mean the agent wants the user to sign in.
constexpr std::string_view kAuthMarkers[] = {"Authentication required", "authentication",
                                             "Unauthorized", "401"};

// One decoded line from the agent.
struct RpcMessage {
  std::optional<common::Json> id;  // absent or null: no id
  std::string method;
  // An explicit null is kept as a JSON null, unlike for id and error, so a result of null stays
  // different from no result.
  std::optional<common::Json> params, result;
  std::optional<common::Json> error;  // {"code","message"} only
};

[[noreturn]] void ThrowField(std::string_view field, std::string_view want) {
  throw common::Error(fmt::format("json: field {} is not {}", field, want));
}

// Reduces an error object to code and message and drops other members. Missing or null members get
// defaults, so {"code":null,"message":"x"} becomes code 0 with "x"; a present member of the wrong
// type throws instead.
common::Json DecodeError(const common::Json& e) {
  if (!e.is_object()) ThrowField("error", "an object");
  common::Json out = {{"code", 0}, {"message", ""}};
  if (auto it = e.find("code"); it != e.end() && !it->is_null()) {
    if (!it->is_number_integer()) ThrowField("error.code", "an integer");
    out["code"] = *it;
  }
  if (auto it = e.find("message"); it != e.end() && !it->is_null()) {
    if (!it->is_string()) ThrowField("error.message", "a string");
    out["message"] = *it;
  }
  return out;
}

// Takes the members out of the line's value, which is left unspecified.
RpcMessage DecodeMessage(common::Json& j) {
  if (!j.is_object()) throw common::Error("json: a JSON-RPC message must be an object");
  RpcMessage msg;
  // Only the type is checked: an absent or null version passes, and so does any string.
  if (auto it = j.find("jsonrpc"); it != j.end() && !it->is_null() && !it->is_string()) {
    ThrowField("jsonrpc", "a string");
  }
  // A null id counts as absent, so a message with a method and "id":null is handled as a
  // notification and gets no answer.
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) msg.id = std::move(*it);
  if (auto it = j.find("method"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) ThrowField("method", "a string");
    msg.method = std::move(it->get_ref<std::string&>());
  }
  if (auto it = j.find("params"); it != j.end()) msg.params = std::move(*it);
  if (auto it = j.find("result"); it != j.end()) msg.result = std::move(*it);
  if (auto it = j.find("error"); it != j.end() && !it->is_null()) msg.error = DecodeError(*it);
  return msg;
}

// Request ids are ours and positive; any other form matches no call.
std::int64_t ResponseId(const common::Json& id) {
  // The parser stores non-negative integers as unsigned, so a normal reply takes this branch. A
  // value above the signed maximum becomes 0 instead of wrapping to a negative id, and a string id
  // such as "7" ends as 0 below.
  if (id.is_number_unsigned()) {
    const auto v = id.get<std::uint64_t>();
    return v > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(v);
  }
  return id.is_number_integer() ? id.get<std::int64_t>() : 0;
}

// Duplicates a pipe end so that a stream can own its descriptor apart from the Process. The copy
// is close-on-exec, so a child started later does not hold the pipe open and delay its end of
// file.
common::UniqueFd DupPipe(int fd, std::string_view which) {
  common::UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup.Valid()) throw common::Error::FromErrno(which, errno);
  return dup;
}

// For the log line only: arguments are joined without quoting, while the spawn gets them as
// separate entries.
std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += args[i];
  }
  return out;
}

std::vector<std::string> OwnEnvironment() { return platform::ChildEnvironment(); }

// A case-sensitive substring search. It is consulted only when the agent has offered sign-in
// methods, so a text that merely contains "401" does not count without such an offer.
bool NamesAuthentication(std::string_view text) {
  for (std::string_view marker : kAuthMarkers) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<Client> Client::NewClient(common::Executor& exec, std::string topic_id,
                                          std::string work_dir, std::string tool_name,
                                          std::string data_dir, EventFn on_event,
                                          PermissionFn on_permission, DisconnectFn on_disconnect) {
  // The client has to be owned by a shared_ptr from the start, because startReaders calls
  // shared_from_this.
  std::shared_ptr<Client> c(new Client());
  c->exec_ = &exec;
  // Has to come before work_dir is moved into the client below, or the default folder would be
  // built from a moved-from string.
  if (data_dir.empty()) data_dir = project::LocalPendrelDir(work_dir);
  c->topic_id_ = std::move(topic_id);
  c->work_dir_ = std::move(work_dir);
  c->tool_name_ = std::move(tool_name);
  c->data_dir_ = std::move(data_dir);
  if (on_event) {
    // The wrapper lives inside the client, so the mutex it points at outlives it.
    c->on_event_ = [mu = &c->event_mu_, fn = std::move(on_event)](
                       const std::string& topic, const std::string& type, const EventData& data) {
      // Both readers and the starting thread may emit, so the lock makes events reach the callback
      // one at a time. It is held while the callback runs, so a slow callback holds up the other
      // emitters.
      std::lock_guard lock(*mu);
      fn(topic, type, data);
    };
  }
  c->on_permission_ = std::move(on_permission);
  c->on_disconnect_ = std::move(on_disconnect);
  return c;
}

// The reader tasks hold a reference to the client, so this runs only after both have let go and no
// reader can still be logging.
Client::~Client() { closeLog(); }

// Takes no lock, so it has to be called before Start or AttachStdio brings in the reader threads.
// The same goes for SetRemote.
void Client::SetSubTopic(std::string parent_session_id) {
  is_sub_topic_ = true;
  parent_session_id_ = std::move(parent_session_id);
}

void Client::SetRemote(std::string remote_os, std::string remote_cwd) {
  remote_os_ = std::move(remote_os);
  remote_cwd_ = std::move(remote_cwd);
}

// Runs the agent as a local child process: it opens the log, spawns, gives the client its own
// copies of the three pipe ends, starts the readers and then performs the handshake. A failure in
// the handshake stops the agent and throws, except for a missing sign-in, which returns normally
// with the agent still running.
void Client::Start(const std::string& command, const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env_overrides,
                   const std::string& existing_session_id) {
  setupLogFile();
  logf("[acp:{}] starting: {} {}", ShortID(), command, JoinArgs(args));
  platform::SpawnOptions options;
  options.argv.push_back(command);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The overrides are merged over the environment prepared for children, not used in place of it.
  options.env = mergeEnv(OwnEnvironment(), env_overrides);
  options.cwd = work_dir_;
  options.capture_stdin = options.capture_stdout = options.capture_stderr = true;
  platform::Process process = platform::Spawn(options);  // "启动 %s 失败: %w"
  // The streams own their own descriptors; the Process keeps the pid and group. Its
  // input end is closed here so that closing stdin_ alone ends the agent's input.
  auto in = MakeFdWriter(DupPipe(process.StdinFd(), "stdin pipe"));
  auto out = MakeFdReader(DupPipe(process.StdoutFd(), "stdout pipe"));
  auto err = MakeFdReader(DupPipe(process.StderrFd(), "stderr pipe"));
  process.CloseStdin();
  {
    // Streams and process are stored together under mu_, the lock Stop takes to look at them, and
    // before a reader can touch them.
    std::lock_guard lock(mu_);
    cmd_ = std::move(process);
    stdin_ = std::move(in);
    stdout_ = std::move(out);
    stderr_ = std::move(err);
    started_at_ = common::Now();
  }
  // The readers have to run before the handshake, since a call returns only when readResponses
  // delivers its reply.
  startReaders(true);
  afterStreamsOpen(existing_session_id, true);
}

// Takes over streams that someone else opened, so there is no process to own and cmd_ stays empty.
// Ending the far side is left to the stop function, which Stop calls. The error stream may be
// null.
void Client::AttachStdio(std::unique_ptr<ByteWriter> in, std::unique_ptr<ByteReader> out,
                         std::unique_ptr<ByteReader> err, StopFn stop,
                         const std::string& existing_session_id) {
  setupLogFile();
  logf("[acp:{}] attach stdio (ssh remote)", ShortID());
  // Read before err is moved away, after which the pointer would always be null.
  const bool with_stderr = err != nullptr;
  {
    std::lock_guard lock(mu_);
    stdin_ = std::move(in);
    stdout_ = std::move(out);
    stderr_ = std::move(err);
    stop_func_ = std::move(stop);
    started_at_ = common::Now();
  }
  startReaders(with_stderr);
  afterStreamsOpen(existing_session_id, false);
}

// Second half of both ways to start: initialize, then open or resume the session. The last
// argument decides only whether a needed sign-in is logged.
void Client::afterStreamsOpen(const std::string& existing_session_id, bool log_auth_line) {
  bool offers_auth = false;
  try {
    offers_auth = initialize();
  } catch (const std::exception& e) {
    // Stops the agent before reporting, so a caller that gets the exception is not left with a
    // running process. The wrapped text says that ACP initialization failed.
    Stop();
    throw common::Error::Wrap("ACP 初始化失败", e);
  }
  try {
    setupSession(existing_session_id);
  } catch (const std::exception& e) {
    // Both conditions are needed to keep the agent alive: it offered ways to sign in, and the
    // failure reads like a missing sign-in. Any other failure stops the agent and passes on the
    // original exception.
    if (!offers_auth || !NamesAuthentication(e.what())) {
      Stop();
      throw;
    }
    std::string methods;
    {
      // Remembers the session to resume, so that set-up can be tried again after sign-in. The
      // methods are copied out so that emit runs without auth_mu_ held.
      std::lock_guard lock(auth_mu_);
      needs_auth_ = true;
      exist_session_id_ = existing_session_id;
      methods = auth_methods_json_;
    }
    if (log_auth_line) {
      logf("[acp:{}] session creation requires auth, showing auth methods", ShortID());
    }
    if (!methods.empty()) emit(EventKind::kAuthMethods, methods);
  }
}

void Client::startReaders(bool with_stderr) {
  // Each reader keeps the client alive until its stream ends; the executor joins them.
  auto self = shared_from_this();
  // Spawn returns false when the executor takes no more work, which is reported as shutting down.
  if (with_stderr && !exec_->Spawn("acp stderr reader", [self] { self->readStderr(); })) {
    throw common::Error("shutting down");
  }
  if (!exec_->Spawn("acp reader", [self] { self->readResponses(); })) {
    throw common::Error("shutting down");
  }
}

// Body of the stdout reader and the one place where replies are delivered. It runs until the
// stream ends or fails, and then releases every waiting caller through markDone.
void Client::readResponses() {
  // Splits the stream into lines across read borders. A line over the limit is dropped and logged,
  // and reading goes on with the next one.
  common::LineSplitter lines(kMaxLineBytes);
  const auto on_line = [this](std::string_view line) { handleLine(line); };
  const auto on_drop = [this] {
    logf("[acp:{}] output line longer than {} bytes dropped", ShortID(), kMaxLineBytes);
  };
  std::string chunk(kReadChunkBytes, '\0');
  std::string read_error;
  // While this is on, log lines written by this thread are not synced one by one, which would cost
  // a file write for each message.
  setLogBatching(true);
  try {
    while (true) {
      const std::size_t n = stdout_->Read(chunk.data(), chunk.size());
      if (n == 0) break;
      {
        // The hub's frames of this read go out together once it is handled.
        common::WakeBatch batch;
        lines.Feed(std::string_view(chunk.data(), n), on_line, on_drop);
      }
      flushLog();  // before the next read may wait
    }
    // The agent may end without a final newline, and its last message still counts.
    if (auto last = lines.Finish()) handleLine(*last);
  } catch (const std::exception& e) {
    read_error = e.what();
  }
  // Ends batching first, so the closing lines below are synced as they are written.
  setLogBatching(false);
  if (!read_error.empty()) logf("[acp:{}] read error: {}", ShortID(), read_error);
  logf("[acp:{}] stdout closed", ShortID());
  // Runs before markDone, so a Stop waiting for done_ also waits for this callback. A first call
  // to Stop from inside the callback would wait its full kStopWait, since done_ is set only after
  // the callback returns.
  if (on_disconnect_) on_disconnect_(topic_id_);
  markDone();
}

// Wakes everyone who waits for output that can no longer come: first the callers in call, then
// Stop.
void Client::markDone() {
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard lock(pending_mu_);
    // Set under the lock that call uses to register. A call is therefore either in the list
    // collected here or sees reader_ended_ and starts out stopped; none can slip between and wait
    // forever.
    reader_ended_ = true;
    for (auto& [id, slot] : pending_) waiting.push_back(slot);
  }
  // The slots are locked after pending_mu_ is released, so the two locks are not nested. Entries
  // stay in the map, and each caller removes its own.
  for (auto& slot : waiting) {
    std::lock_guard lock(slot->mu);
    slot->stopped = true;
    slot->cv.notify_all();
  }
  {
    // Changing done_ under the lock keeps Stop from missing the wake-up between testing the flag
    // and going to sleep.
    std::lock_guard lock(done_mu_);
    done_ = true;
  }
  done_cv_.notify_all();
}

// Takes one stdout line through cleaning, parsing, logging and dispatch. Parse errors and
// exceptions from handlers end in the log, so one bad message does not cost the connection.
void Client::handleLine(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  // Must live as long as raw, which becomes a view into it when the line held invalid UTF-8.
  std::string sanitized;
  if (!common::IsValidUtf8(raw)) raw = sanitized = common::SanitizeUtf8(raw);
  ParsedLine line = parseJSONRPCLine(raw);
  // Nothing is left of a blank line, so it is neither logged nor reported as a parse error.
  if (line.text.empty()) return;
  {
    // The excerpt is written from where it lies: no copy of it per line.
    std::string_view head = line.text;
    const bool cut = head.size() > kReceivedExcerptBytes;
    if (cut) {
      head = head.substr(0, kReceivedExcerptBytes);
      // The cut at 500 bytes may split a character, so an incomplete tail is dropped too. If a
      // three-byte character starts at offset 499, the excerpt ends up 499 bytes long.
      head = head.substr(0, common::CompletePrefixLength(head));
    }
    logf("[acp:{} <-] {}{}", std::string_view(topic_id_).substr(0, 8), head, cut ? "..." : "");
  }
  RpcMessage msg;
  std::string error = std::move(line.error);
  if (line.value) {
    try {
      msg = DecodeMessage(*line.value);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  if (!error.empty()) {
    logf("[acp:{}] parse error: {}", ShortID(), error);
    return;
  }
  // Bad input of one message never ends the reader.
  try {
    // The shape decides the kind: a method with an id is a request to answer, a method alone is a
    // notification, and an id alone is a reply. A message with neither is ignored.
    if (!msg.method.empty() && msg.id) {
      handleServerRequest(*msg.id, msg.method, msg.params);
    } else if (!msg.method.empty()) {
      std::string_view raw_params;
      if (msg.params) {
        // Passes on the params as they stand in the line, next to the parsed value. The view
        // points into line.text and is valid only during this call.
        if (auto raw = RawMember(line.text, "params")) raw_params = *raw;
      }
      handleNotification(msg.method, msg.params, raw_params);
    } else if (msg.id) {
      // An error wins over a result. Both travel as plain JSON text through the same slot, so an
      // error reaches the caller as an object with code and message, not as an exception.
      std::string value = msg.error    ? EncodeWire(*msg.error)
                          : msg.result ? EncodeWire(*msg.result)
                                       : std::string();
      deliverResponse(ResponseId(*msg.id), std::move(value));
    }
  } catch (const std::exception& e) {
    logf("[acp:{}] handling {} failed: {}", ShortID(), msg.method, e.what());
  }
}

void Client::deliverResponse(std::int64_t id, std::string value) {
  std::shared_ptr<Pending> slot;
  {
    std::lock_guard lock(pending_mu_);
    // Taking the entry out makes the first reply final: a second one with the same id finds
    // nothing and is dropped.
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // timed out, or never ours
    slot = std::move(it->second);
    pending_.erase(it);
  }
  syncLog();  // the caller finds every line up to its reply in acp.log
  std::lock_guard lock(slot->mu);
  slot->value = std::move(value);
  slot->cv.notify_all();
}

// Body of the stderr reader: cuts the stream into lines and passes each to handleStderrLine. Once
// that returns false, forwarding is off for good and the rest is read and thrown away.
void Client::readStderr() {
  std::string buf;
  std::string chunk(kReadChunkBytes, '\0');
  bool forwarding = true;
  try {
    while (true) {
      const std::size_t n = stderr_->Read(chunk.data(), chunk.size());
      if (n == 0) break;
      if (!forwarding) continue;  // keep draining, so the agent never blocks on the pipe
      // The bytes kept from earlier reads hold no newline, so the search starts at the new ones.
      // With "abc" kept and "d\nef" read, the newline is found at 4, "abcd" is forwarded and "ef"
      // stays for the next read.
      const std::size_t old_size = buf.size();
      buf.append(chunk.data(), n);
      std::size_t start = 0;
      for (std::size_t nl;
           forwarding && (nl = buf.find('\n', std::max(start, old_size))) != std::string::npos;
           start = nl + 1) {
        forwarding = handleStderrLine(std::string_view(buf).substr(start, nl - start));
      }
      buf.erase(0, start);
      // A line can pass the limit before its newline arrives. Handing it over now logs the fact
      // and ends forwarding, so the buffer does not grow without bound.
      if (forwarding && buf.size() > kMaxStderrLineBytes) forwarding = handleStderrLine(buf);
      if (!forwarding) buf.clear();
    }
    // Text after the last newline is still a line once the stream has ended.
    if (forwarding && !buf.empty()) handleStderrLine(buf);
  } catch (const std::exception&) {
    // A broken error stream only ends the forwarding of its lines.
  }
}

// Returns whether later lines should still be forwarded; only an overlong line gives false. The
// length is checked before conversion, so it counts the agent's own bytes.
bool Client::handleStderrLine(std::string_view line) {
  if (line.size() > kMaxStderrLineBytes) {
    logf("[acp:{}] stderr line longer than {} bytes, no more stderr lines forwarded", ShortID(),
         kMaxStderrLineBytes);
    return false;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string text = toUTF8(std::string(line));
  logf("[acp:{} stderr] {}", ShortID(), text);
  // Blank lines and the agent's own parse complaints are already in the log above. They are kept
  // from the event callback, but forwarding goes on.
  if (common::TrimSpace(text).empty() || text.starts_with(kParseFailureLine)) return true;
  emit(EventKind::kStderr, text);
  return true;
}

// Sends a request and blocks until the reader delivers the reply, the output ends or the time runs
// out. It must not be called on the stdout reader's thread, which would then wait for a reply that
// only it can deliver.
std::string Client::call(const std::string& method, const common::Json& params,
                         std::chrono::milliseconds timeout) {
  const std::int64_t id = ++req_id_;
  auto slot = std::make_shared<Pending>();
  {
    std::lock_guard lock(pending_mu_);
    // A call made after the output has ended starts out stopped, because markDone has already run
    // and would not wake it.
    slot->stopped = reader_ended_;
    // Registered before the line is written, since the reply may arrive before writeStdin returns.
    pending_[id] = slot;
  }
  const std::string line = fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":{},"params":{}}})", id,
                                       EncodeWire(method), EncodeWire(params));
  logf("[acp:{} ->] {}", ShortID(), cutLogExcerpt(line, kRequestExcerptBytes));
  try {
    writeStdin(line);
  } catch (...) {
    dropPending(id);
    throw;
  }
  std::unique_lock lock(slot->mu);
  // Tested before sleeping as well, so a reply that came in before the wait began is not missed.
  const auto answered = [&] { return slot->value.has_value() || slot->stopped; };
  // A timeout of zero or less waits without limit; the reply or the end of the agent's output ends
  // it.
  if (timeout.count() > 0) {
    if (!slot->cv.wait_for(lock, timeout, answered)) {
      // The slot is released before dropPending takes pending_mu_, so the two locks are not nested
      // here either. A reply arriving later finds no entry and is dropped.
      lock.unlock();
      dropPending(id);
      throw common::Error("timeout waiting for " + method);
    }
  } else {
    slot->cv.wait(lock, answered);
  }
  // The value is looked at before stopped, so a reply that arrived just ahead of the end of output
  // is still returned. deliverResponse has already removed the entry, so nothing is dropped here.
  if (slot->value) return std::move(*slot->value);
  lock.unlock();
  dropPending(id);
  throw common::Error("session stopped while waiting for " + method);
}

// Erasing an id that is already gone does nothing, which covers a reply arriving at the moment the
// caller gives up.
void Client::dropPending(std::int64_t id) {
  std::lock_guard lock(pending_mu_);
  pending_.erase(id);
}

void Client::writeStdin(const std::string& line) {
  // Joined into one buffer so that the line and its newline go out in a single write.
  std::string data;
  data.reserve(line.size() + 1);
  data.append(line).push_back('\n');
  std::lock_guard lock(stdin_mu_);
  if (!stdin_) throw common::Error("write to agent stdin: no agent input");
  stdin_->Write(data);  // one write per line: lines never interleave
}

// Carries no id and registers no slot, because no reply will come.
void Client::sendNotification(const std::string& method, const common::Json& params) {
  try {
    writeStdin(fmt::format(R"({{"jsonrpc":"2.0","method":{},"params":{}}})", EncodeWire(method),
                           EncodeWire(params)));
  } catch (const std::exception&) {
    // A notification to a gone agent has no one to tell.
  }
}

// Answers a request from the agent. A given error takes precedence over the result, and with
// neither the result is null. Unlike sendNotification, a failed write throws to the caller.
void Client::sendResponse(const common::Json& id, const common::Json* result,
                          const common::Json* error) {
  // The id goes back in the form the agent sent it, string or number, since the agent matches on
  // it.
  std::string line = R"({"jsonrpc":"2.0","id":)" + EncodeWire(id);
  if (error != nullptr) {
    // Starts from defaults, so the reply has a code and a message even when the given error lacks
    // them or is no object.
    common::Json e = {{"code", 0}, {"message", ""}};
    if (error->is_object()) {
      if (auto it = error->find("code"); it != error->end() && it->is_number()) e["code"] = *it;
      if (auto it = error->find("message"); it != error->end() && it->is_string()) {
        e["message"] = *it;
      }
    }
    line += R"(,"error":)" + EncodeWire(e) + "}";
  } else {
    line += R"(,"result":)" + (result != nullptr ? EncodeWire(*result) : "null") + "}";
  }
  writeStdin(line);
}

void Client::emit(EventKind kind, const std::string& data, const common::Json* value) {
  if (on_event_) on_event_(topic_id_, std::string(ToName(kind)), EventData(data, value));
}

void Client::LogLine(const std::string& text) {
  std::lock_guard lock(log_mu_);
  // Without a log file, because set-up failed or Stop has closed it, lines are dropped silently.
  if (!log_out_) return;
  startLogLineLocked();
  log_line_.append(text);
  endLogLineLocked();
}

void Client::startLogLineLocked() {
  log_line_.clear();
  log_stamp_.AppendTo(log_line_);
}

// Has to follow startLogLineLocked under the same lock: both work on the shared log_line_, and
// back() needs the stamp already in it.
void Client::endLogLineLocked() {
  std::string& line = log_line_;
  if (line.back() != '\n') line.push_back('\n');
  log_out_->Append(line);
  // Swapping with an empty string gives the memory back, which clear would not do.
  if (line.capacity() > kKeptLogLineBytes) std::string().swap(line);
  // Every line of another thread reaches the file at once, with the batch before it.
  if (std::this_thread::get_id() != log_batch_thread_) log_out_->Sync();
}

void Client::setLogBatching(bool on) {
  std::lock_guard lock(log_mu_);
  // A default thread id matches no running thread, so with batching off the lines of every thread
  // are synced.
  log_batch_thread_ = on ? std::this_thread::get_id() : std::thread::id();
  if (!on && log_out_) log_out_->Sync();
}

void Client::flushLog() {
  std::lock_guard lock(log_mu_);
  if (log_out_) log_out_->Flush();
}

void Client::syncLog() {
  std::lock_guard lock(log_mu_);
  if (log_out_) log_out_->Sync();
}

// Opens a new acp.log for this run. A failure is reported as a stderr event and does not stop the
// start; the client then runs without a log.
void Client::setupLogFile() {
  try {
    // The private folder of a work folder: no level of it is entered through a link.
    project::MakePrivateDirs(data_dir_);
  } catch (const std::exception& e) {
    emit(EventKind::kStderr, "⚠ 无法创建日志目录 " + data_dir_ + ": " + e.what());
    return;
  }
  const std::string path = (std::filesystem::path(data_dir_) / "acp.log").string();
  // Must come before the file is opened, because O_TRUNC would empty the log of the previous run.
  rotateACPLog(data_dir_, path, kKeptLogCopies);
  common::UniqueFd fd;
  try {
    fd = project::OpenPrivateFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } catch (const std::exception& e) {
    emit(EventKind::kStderr, "⚠ 无法创建日志文件 " + path + ": " + e.what());
    return;
  }
  auto out = std::make_unique<common::BackgroundWriter>(std::move(fd));
  out->Append(common::kUtf8Bom);
  out->Sync();
  // Declared before the lock guard, so it is destroyed after it: locals go in reverse order, and
  // ending the old writer does not block threads that want to log.
  std::unique_ptr<common::BackgroundWriter> old;
  std::lock_guard lock(log_mu_);
  old = std::move(log_out_);  // written out and ended after the lock is released
  log_out_ = std::move(out);
}

void Client::closeLog() {
  // The same order of declaration as in setupLogFile, for the same reason. A second call finds
  // nothing to move and does nothing, so Stop and the destructor may both call it.
  std::unique_ptr<common::BackgroundWriter> old;
  std::lock_guard lock(log_mu_);
  old = std::move(log_out_);
}

// Ends the agent in steps, from gentle to forced: close its input, wait for its output to end,
// stop the process group, run the remote stop function, then close the log.
void Client::Stop() {
  bool has_reader = false;
  {
    std::lock_guard lock(mu_);
    // Later calls return at once, even while the first one is still waiting.
    if (closed_) return;
    closed_ = true;
    has_reader = stdout_ != nullptr;
  }
  // Only this call gets here, and the streams were set before the readers started.
  if (stdin_) stdin_->Close();
  // Without an output stream no reader will set done_, so the wait would just use up its whole
  // time.
  if (has_reader) {
    std::unique_lock lock(done_mu_);
    // Ends early when the reader marks done and is otherwise bounded by kStopWait. Called on the
    // reader's own thread it would run the full time.
    done_cv_.wait_for(lock, kStopWait, [&] { return done_; });
  }
  // An agent that ignored its closed input, or left children behind holding its output,
  // goes with its whole group at once.
  if (cmd_) cmd_->Stop(std::chrono::milliseconds(0));
  // Set by AttachStdio, if at all; a client made by Start ends its process above instead.
  if (stop_func_) {
    try {
      stop_func_();
    } catch (...) {
      // The remote side's failure to end changes nothing here.
    }
  }
  // Closed last, so lines logged while the agent winds down still reach the file.
  closeLog();
}

// Tells only whether Stop has been called. It is true before the start and stays true when the
// agent exits by itself.
bool Client::IsActive() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

std::string Client::GetSessionID() const {
  std::lock_guard lock(state_mu_);
  return session_id_;
}

// Returns copies. The lock is for started_at_, which is written under mu_ when the streams are
// opened.
ProcessInfo Client::Info() const {
  std::lock_guard lock(mu_);
  return ProcessInfo{topic_id_, work_dir_, tool_name_, started_at_};
}

}  // namespace pendrel::acp
