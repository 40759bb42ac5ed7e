#include "testing/fakecontrol/fakecontrol.h"

#include <deque>
#include <map>
#include <mutex>

#include "internal/base/http_server.h"
#include "internal/base/net.h"
#include "testing/fakecontrol/model.h"

namespace zarkel::testing {

namespace {
constexpr size_t kMaxBody = 8 << 20;
}

struct FakeControl::Impl {
  mutable std::mutex mu;
  Model model{base::SystemClock()};
  std::map<std::string, std::deque<Scripted>> scripts;
  std::vector<RecordedRequest> requests;
  std::unique_ptr<base::HTTPServer> server;
  std::string url;

  void Serve(base::ServerRequest& req, base::ServerResponse& resp);
};

void FakeControl::Impl::Serve(base::ServerRequest& req, base::ServerResponse& resp) {
  auto body = req.ReadBody(kMaxBody);
  RecordedRequest rec{req.method, req.path, req.query, req.headers, body ? *body : ""};
  std::string route = req.method + " " + req.path;

  std::optional<Scripted> script;
  Answer answer;
  {
    std::lock_guard lock(mu);
    requests.push_back(rec);
    if (auto it = scripts.find(route); it != scripts.end() && !it->second.empty()) {
      script = std::move(it->second.front());
      it->second.pop_front();
    } else if (!body) {
      answer = {413, R"({"error":"request body too large"})"};
    } else {
      std::string_view auth = req.Header("Authorization");
      std::string_view token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
      answer = model.Handle(req.method, req.path, token, *body);
    }
  }

  resp.SetHeader("Content-Type", "application/json");
  if (!script) {
    resp.status = answer.status;
    resp.body = std::move(answer.body);
    return;
  }
  if (script->delay > base::Duration::zero()) req.ctx.Wait(script->delay);
  if (script->reset) {
    resp.reset = true;
    return;
  }
  resp.status = script->status;
  resp.body = std::move(script->body);
  for (auto& h : script->headers) resp.SetHeader(h.name, h.value);
}

FakeControl::FakeControl() : impl_(std::make_unique<Impl>()) {}

FakeControl::~FakeControl() { Stop(); }

base::Error FakeControl::Start(FakeControlOptions options) {
  if (options.clock) {
    std::lock_guard lock(impl_->mu);
    impl_->model.SetClock(*options.clock);
  }
  auto listener = base::ListenTCP(options.listen);
  if (!listener) return base::Wrap(listener.error(), "fake control server");
  bool tls = !options.tls_cert_file.empty();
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

void FakeControl::Stop() {
  if (impl_->server) impl_->server->Shutdown(base::Duration::zero());
}

std::string FakeControl::URL() const { return impl_->url; }

void FakeControl::AddAccount(std::string email, std::string password) {
  std::lock_guard lock(impl_->mu);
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

void FakeControl::Script(std::string route, Scripted answer) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[std::move(route)].push_back(std::move(answer));
}

std::vector<RecordedRequest> FakeControl::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeControl::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace zarkel::testing
