/*
 * Runs an HTTP server whose handler records each request and then answers it from the first source
 * that applies: a queued script, a download, the vault or the model. Serve wraps ServeOne to count
 * finished answers, and the Wait methods sleep on the condition variable that both signal. One
 * mutex guards the recorded requests, the queues, the downloads and the model and vault, which the
 * public methods change while the server runs. The handler lets go of it during scripted waits, so
 * a held request does not block the others or the test.
 */
#include "testing/fakecontrol/fakecontrol.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "internal/base/http_server.h"
#include "internal/base/net.h"
#include "testing/fakecontrol/model.h"
#include "testing/fakecontrol/vault.h"

namespace zarkel::testing {

namespace {
// 8 << 20 is 8388608 bytes, or 8 MiB.
constexpr size_t kMaxBody = 8 << 20;
}

struct FakeControl::Impl {
  mutable std::mutex mu;
  // Also signalled after an answer is counted; WaitRequests and WaitAnswered share it, and each
  // checks its own condition again on waking.
  mutable std::condition_variable arrived;  // a request was recorded
  base::Clock* clock = &base::SystemClock();
  Model model{base::SystemClock()};
  VaultAPI vault;
  // The key is method, space and path without the query, such as "GET /api/v1/exits"; each request
  // takes one entry from the front.
  std::map<std::string, std::deque<Scripted>> scripts;
  std::vector<RecordedRequest> requests;
  std::map<std::string, size_t> answered;  // by route, since ClearRequests
  std::unique_ptr<base::HTTPServer> server;
  std::string url;
  // Update downloads.
  std::optional<std::string> manifest;
  std::map<std::string, std::string> downloads;
  struct Stall {
    // Counts bytes of the body; the status line and headers are sent besides.
    size_t after;
    base::Context hold;
  };
  std::map<std::string, std::deque<Stall>> stalls;

  // True when the request was a download route (answered here).
  bool ServeDownload(base::ServerRequest& req, base::ServerResponse& resp);

  void Serve(base::ServerRequest& req, base::ServerResponse& resp);
  void ServeOne(base::ServerRequest& req, base::ServerResponse& resp);
};

// Counts a request once ServeOne has returned, scripted resets included, which does not mean that
// the client has read the answer. A request that arrived before ClearRequests and finishes after
// it is counted here although its record is gone.
void FakeControl::Impl::Serve(base::ServerRequest& req, base::ServerResponse& resp) {
  ServeOne(req, resp);
  {
    std::lock_guard lock(mu);
    answered[req.method + " " + req.path]++;
  }
  arrived.notify_all();
}

void FakeControl::Impl::ServeOne(base::ServerRequest& req, base::ServerResponse& resp) {
  // Read before the lock is taken, so a slow sender holds up nobody else. A failed read is still
  // recorded, with an empty body.
  auto body = req.ReadBody(kMaxBody);
  RecordedRequest rec{req.method, req.path, req.query, req.headers, body ? *body : "", {}};
  std::string route = req.method + " " + req.path;

  std::optional<Scripted> script;
  {
    // Recording and taking the script happen under one lock, so requests racing on a route get
    // their scripts in the order in which they are recorded.
    std::lock_guard lock(mu);
    rec.at = clock->Now();
    requests.push_back(std::move(rec));
    arrived.notify_all();
    if (auto it = scripts.find(route); it != scripts.end() && !it->second.empty()) {
      script = std::move(it->second.front());
      it->second.pop_front();
    }
  }

  // Set first, as a default that a script or a download can replace.
  resp.SetHeader("Content-Type", "application/json");
  // Added before the script is looked at, so scripted answers on vault paths carry these headers
  // too.
  if (VaultAPI::Claims(req.path)) VaultAPI::AddCORS(resp);
  if (script) {
    // The lock is not held here or during the hold below; when both are set, the delay comes
    // first.
    if (script->delay > base::Duration::zero()) req.ctx.Wait(script->delay);
    if (script->hold) {
      // held ends with whichever comes first, the request's own context or the script's hold.
      auto [held, release] = base::WithCancel(req.ctx);
      auto hook = script->hold->OnCancel([release] { release(); });
      held.Wait();
    }
    if (script->reset) {
      resp.reset = true;
      return;
    }
    // With pass set the script is used up all the same, and the request goes on to the usual
    // answer below.
    if (!script->pass) {
      resp.status = script->status;
      resp.body = std::move(script->body);
      for (auto& h : script->headers) resp.SetHeader(h.name, h.value);
      return;
    }
  }

  // Downloads need no token. A name that is not found falls through to the model, which answers
  // 404.
  if (ServeDownload(req, resp)) return;

  Answer answer;
  if (!body) {
    answer = {413, R"({"error":"request body too large"})"};
  } else {
    std::string_view auth = req.Header("Authorization");
    // Without the Bearer prefix the token is empty, which the model matches to no node.
    std::string_view token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    // The model takes no lock of its own, so mu is held for the whole call.
    std::lock_guard lock(mu);
    answer = VaultAPI::Claims(req.path)
                 ? vault.Handle(req.method, req.path, token, *body, clock->Now())
                 : model.Handle(req.method, req.path, token, *body);
  }
  resp.status = answer.status;
  resp.body = std::move(answer.body);
}

bool FakeControl::Impl::ServeDownload(base::ServerRequest& req, base::ServerResponse& resp) {
  constexpr std::string_view kPrefix = "/download/";
  if (req.method != "GET" || !req.path.starts_with(kPrefix)) return false;
  std::string name = req.path.substr(kPrefix.size());
  std::string data;
  std::optional<Stall> stall;
  {
    std::lock_guard lock(mu);
    if (name == "latest.json") {
      // Leaves the 404 to the model while no manifest is set.
      if (!manifest) return false;
      resp.status = 200;
      resp.body = *manifest;
      return true;
    }
    auto it = downloads.find(name);
    if (it == downloads.end()) return false;
    // Copied under the lock, so AddDownload may replace the file while this answer is being built.
    data = it->second;
    if (auto st = stalls.find(name); st != stalls.end() && !st->second.empty()) {
      // The stall is used up by this request even if its range leads to a 416 below.
      stall = st->second.front();
      st->second.pop_front();
    }
  }
  resp.SetHeader("Content-Type", "application/octet-stream");
  size_t from = 0;
  std::string_view range = req.Header("Range");
  // Takes the open form alone: "bytes=5-" has 8 characters, so substr(6, 1) gives "5". A range
  // with an end, such as "bytes=0-4", is ignored and gets the whole file with 200.
  if (range.starts_with("bytes=") && range.ends_with("-")) {
    from = std::stoull(std::string(range.substr(6, range.size() - 7)));
    if (from >= data.size()) {
      resp.status = 416;
      resp.SetHeader("Content-Range", "bytes */" + std::to_string(data.size()));
      return true;
    }
    resp.status = 206;
    resp.SetHeader("Content-Range", "bytes " + std::to_string(from) + "-" +
                                        std::to_string(data.size() - 1) + "/" +
                                        std::to_string(data.size()));
  }
  std::string body = data.substr(from);
  if (!stall) {
    resp.body = std::move(body);
    return true;
  }
  // Part of the answer, then silence until the hold ends.
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     std::string(base::StatusText(resp.status)) + "\r\n";
  // The head is written by hand because take_over sends raw bytes to the socket.
  for (const auto& h : resp.headers) head += h.name + ": " + h.value + "\r\n";
  // Announces the full length, so the client can tell that the answer was cut short: with 6 bytes
  // due and after = 2, it says 6 and 2 arrive.
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // An `after` beyond the end sends the whole body; the connection is still held open afterwards.
  std::string first = head + body.substr(0, std::min(stall->after, body.size()));
  // Captures copies, since the locals of this method are gone by the time it runs.
  resp.take_over = [first, hold = stall->hold](int fd, std::string_view, const base::Context& ctx) {
    if (base::WriteAll(fd, first) != 0) return;
    auto [held, release] = base::WithCancel(ctx);
    auto hook = hold.OnCancel([release] { release(); });
    held.Wait();
  };
  return true;
}

void FakeControl::SetManifest(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->manifest = std::move(json);
}

void FakeControl::AddDownload(std::string name, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  impl_->downloads[std::move(name)] = std::move(bytes);
}

// Stalls for one name queue up, and each request for it takes one.
void FakeControl::StallDownload(std::string name, size_t after, base::Context hold) {
  std::lock_guard lock(impl_->mu);
  impl_->stalls[std::move(name)].push_back({after, std::move(hold)});
}

FakeControl::FakeControl() : impl_(std::make_unique<Impl>()) {}

// The handler works on a raw pointer to Impl, so the server is stopped before Impl's members are
// destroyed.
FakeControl::~FakeControl() { Stop(); }

base::Error FakeControl::Start(FakeControlOptions options) {
  // Handler and model each keep their own pointer to the clock, so both are set here. The clock
  // must outlive the server; without one, both stay on the system clock.
  if (options.clock) {
    std::lock_guard lock(impl_->mu);
    impl_->clock = options.clock;
    impl_->model.SetClock(*options.clock);
  }
  auto listener = base::ListenTCP(options.listen);
  if (!listener) return base::Wrap(listener.error(), "fake control server");
  bool tls = !options.tls_cert_file.empty();
  // Built from the open listener, so that port 0 has become the real port, and before the server
  // starts.
  impl_->url = std::string(tls ? "https://" : "http://") + (*listener)->Addr();

  base::HTTPServerOptions server_options;
  server_options.tls_cert_file = options.tls_cert_file;
  server_options.tls_key_file = options.tls_key_file;
  server_options.logf = options.logf;
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<base::HTTPServer>(
      [impl](base::ServerRequest& req, base::ServerResponse& resp) { impl->Serve(req, resp); },
      server_options);
  return impl_->server->Start(std::move(*listener));
}

// Does nothing before Start. The destructor calls it again after an explicit Stop.
void FakeControl::Stop() {
  if (impl_->server) impl_->server->Shutdown(base::Duration::zero());
}

std::string FakeControl::URL() const { return impl_->url; }

void FakeControl::AddAccount(std::string email, std::string password) {
  std::lock_guard lock(impl_->mu);
  // The vault goes first, because the call to the model moves the strings away.
  impl_->vault.AddAccount(email, password);
  impl_->model.AddAccount(std::move(email), std::move(password));
}

void FakeControl::SetPollSeconds(int64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->model.SetPollSeconds(seconds);
}

void FakeControl::SetRelayAddr(std::string addr) {
  std::lock_guard lock(impl_->mu);
  impl_->model.SetRelayAddr(std::move(addr));
}

void FakeControl::AddExit(control::ExitConfig config) {
  std::lock_guard lock(impl_->mu);
  impl_->model.AddExit(std::move(config));
}

void FakeControl::SetLatest(std::string version) {
  std::lock_guard lock(impl_->mu);
  impl_->model.SetLatest(std::move(version));
}

void FakeControl::QueueAVCommand(uint32_t node_id, control::AVCommand command) {
  std::lock_guard lock(impl_->mu);
  impl_->model.QueueAVCommand(node_id, std::move(command));
}

std::vector<control::Node> FakeControl::Nodes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->model.Nodes();
}

std::optional<control::Node> FakeControl::NodeByToken(std::string_view token) const {
  std::lock_guard lock(impl_->mu);
  const control::Node* n = impl_->model.NodeByToken(token);
  // Returns a copy, as the model's pointer is to be used under the lock alone.
  return n ? std::optional<control::Node>(*n) : std::nullopt;
}

std::string FakeControl::TokenOf(uint32_t node_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->model.TokenOf(node_id);
}

std::string FakeControl::RelayToken(uint32_t node_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->model.RelayToken(node_id);
}

std::optional<control::MapRequest> FakeControl::LastMap(uint32_t node_id) const {
  std::lock_guard lock(impl_->mu);
  return impl_->model.LastMap(node_id);
}

void FakeControl::Forget(uint32_t node_id) {
  std::lock_guard lock(impl_->mu);
  impl_->model.Forget(node_id);
}

void FakeControl::Script(std::string route, Scripted answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(route)].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeControl::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

namespace {
// The caller holds mu, since it reads the live list.
size_t CountRoute(const std::vector<RecordedRequest>& requests, std::string_view route) {
  size_t n = 0;
  for (const auto& r : requests) n += (r.method + " " + r.path) == route;
  return n;
}
}  // namespace

std::vector<RecordedRequest> FakeControl::Requests(std::string_view route) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if ((r.method + " " + r.path) == route) out.push_back(r);
  }
  return out;
}

// Requests that are already recorded count, so it may be called after the fact. The wait releases
// mu, which lets ServeOne record new ones.
bool FakeControl::WaitRequests(std::string_view route, size_t n, base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout,
                                 [&] { return CountRoute(impl_->requests, route) >= n; });
}

bool FakeControl::WaitAnswered(std::string_view route, size_t n, base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->arrived.wait_for(lock, timeout, [&] {
    auto it = impl_->answered.find(std::string(route));
    return it != impl_->answered.end() && it->second >= n;
  });
}

// Queued scripts and stalls stay; the records and the answer counts go together, so both Wait
// methods start again from zero.
void FakeControl::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
  impl_->answered.clear();
}

}  // namespace zarkel::testing
