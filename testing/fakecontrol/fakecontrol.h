// A control server for tests, in-process or stand-alone (fake-control).
//
// It answers the client's API from a small model — accounts, networks,
// nodes with ids, addresses in 100.64.0.0/10, Vrin IDs, node and relay
// tokens, public-server locations, remote sessions, backup keys, the
// password vault — or, per route, from scripted answers that tests queue
// up. Every request is recorded as it arrived.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/log.h"
#include "internal/control/control.h"

namespace zarkel::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string query;
  std::vector<base::HTTPHeader> headers;
  std::string body;
  base::Time at;  // arrival, on the server's clock

  std::string_view Header(std::string_view name) const { return base::FindHeader(headers, name); }
};

// One answer in place of the model's.
struct Scripted {
  int status = 200;
  std::string body;
  std::vector<base::HTTPHeader> headers;  // Content-Type is application/json unless set
  base::Duration delay{0};                // waited before answering (ends at shutdown)
  // Also waited before answering: until this context ends (or shutdown), so
  // a test can hold a request in flight for as long as it needs.
  std::optional<base::Context> hold;
  bool reset = false;  // drop the connection without answering
  // After the waits the model answers as usual; status and body are unused.
  bool pass = false;
};

struct FakeControlOptions {
  // "host:port" to listen on; loopback only.
  std::string listen = "127.0.0.1:0";
  // PEM files for HTTPS; empty for plain HTTP.
  std::string tls_cert_file;
  std::string tls_key_file;
  // The source of "now" for last_seen and session times.
  base::Clock* clock = nullptr;
  base::Logf logf;
};

class FakeControl {
 public:
  FakeControl();
  ~FakeControl();
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  base::Error Start(FakeControlOptions options = {});
  void Stop();
  // "http://127.0.0.1:port" (https with TLS).
  std::string URL() const;

  // The model.
  void AddAccount(std::string email, std::string password);
  void SetPollSeconds(int64_t seconds);
  // The relay address handed out with every registration and poll.
  void SetRelayAddr(std::string addr);
  void AddExit(control::ExitConfig config);
  void SetLatest(std::string version);
  // Queued for the node's next poll.
  void QueueAVCommand(uint32_t node_id, control::AVCommand command);

  std::vector<control::Node> Nodes() const;
  std::optional<control::Node> NodeByToken(std::string_view token) const;
  std::string TokenOf(uint32_t node_id) const;
  // The 16-byte relay token of a node as 32 hexadecimal characters; the
  // relay checks hellos against it.
  std::string RelayToken(uint32_t node_id) const;
  // The node's last poll, if any.
  std::optional<control::MapRequest> LastMap(uint32_t node_id) const;
  // Forgets the node as a server that lost or removed it would: its token
  // is refused (401) from now on; other devices no longer see it.
  void Forget(uint32_t node_id);

  // Update downloads. GET /download/latest.json answers the manifest (404
  // while none is set); GET /download/<name> answers a file added here,
  // honouring "Range: bytes=N-" (206 from N, 416 at or past the end).
  void SetManifest(std::string json);
  void AddDownload(std::string name, std::string bytes);
  // The next request for name sends the first `after` bytes of its answer,
  // then nothing more until hold ends (or the server stops); then the
  // connection is cut.
  void StallDownload(std::string name, size_t after, base::Context hold);

  // Queues answers for a route ("POST /api/v1/map"); they are used in order,
  // one per request, before the model answers again.
  void Script(std::string route, Scripted answer);

  std::vector<RecordedRequest> Requests() const;
  // The recorded requests of one route ("POST /api/v1/map").
  std::vector<RecordedRequest> Requests(std::string_view route) const;
  // Blocks until at least n requests of the route have arrived since the
  // last ClearRequests, or timeout passed; true when they have.
  bool WaitRequests(std::string_view route, size_t n,
                    base::Duration timeout = std::chrono::seconds(10)) const;
  // Like WaitRequests, for requests that have also been answered.
  bool WaitAnswered(std::string_view route, size_t n,
                    base::Duration timeout = std::chrono::seconds(10)) const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarkel::testing
