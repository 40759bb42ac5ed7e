#include "internal/base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "internal/base/fd.h"
#include "internal/base/net.h"
#include "internal/base/text.h"
#include "internal/base/time.h"

namespace zarkel::base {

std::string_view FindHeader(const std::vector<HTTPHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string NoProxyList() {
  std::string list;
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      list = value;
      break;
    }
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

// Go's form of the method in error texts: "Get", "Post".
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (i == 0 && c >= 'a' && c <= 'z') word[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') word[i] = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

// curl's messages start with a capital; ours are lower-case sentences.
// Acronyms ("SSL certificate problem") stay as they are.
std::string LowerFirst(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next) {
    (void)list.release();
    list.reset(next);
  }
}

// TMPDIR, else /tmp.
std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// "host:port" of the URL a failed transfer last tried, for Go's "dial tcp
// host:port: ..." texts; empty when unknown.
std::string DialedAddr(CURL* e) {
  char* url = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
  if (url == nullptr) return "";
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (u && curl_url_set(u.get(), CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string_view h(host);
    if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
    out = JoinHostPort(h, static_cast<uint16_t>(std::atoi(port)));
  }
  curl_free(host);
  curl_free(port);
  return out;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

// Connections made by the client's own dial function. curl cannot be given
// a socket that is connected already (it connects it once more, which
// fails), so such connections go to a private listener of ours (a socket
// file in a folder only this user may enter: curl reuses no connection to
// an abstract socket address, which to it has no name): for each
// connection curl opens, dial is called for the host and port the URL
// names, and a thread carries the bytes both ways between the connection
// curl made to the listener and the dialed descriptor. One Dialer serves
// one connection cache (a multi handle of the pool) and lives as long as
// it, so a kept connection keeps its relay across requests; a relayed
// connection ends when either side closes it.
class Dialer {
 public:
  explicit Dialer(const HTTPClientOptions* options) : options_(options) {}
  ~Dialer() {
    if (thread_.joinable()) {
      thread_.request_stop();
      wake_.Raise();
      thread_.join();
    }
    if (!dir_.empty()) {
      ::unlink(path_.c_str());
      ::rmdir(dir_.c_str());
    }
  }
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // Opens the listener in a fresh folder of the temporary folder and starts
  // the thread; Path() is what curl connects to.
  Error Start() {
    if (Error err = wake_.Open()) return err;
    std::string tmpl = TempDirectory() + "/zarkel-http-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return Errno("mkdtemp", tmpl, errno);
    dir_ = tmpl;
    path_ = dir_ + "/s";
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path_.size() >= sizeof(sun.sun_path)) {
      return NewError("http: temporary folder name too long for a socket: " + dir_);
    }
    std::memcpy(sun.sun_path, path_.c_str(), path_.size() + 1);
    listener_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) return Errno("socket", "", errno);
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0) {
      return Errno("bind", path_, errno);
    }
    if (::listen(listener_.Get(), 64) != 0) return Errno("listen", "", errno);
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    return {};
  }
  const std::string& Path() const { return path_; }

  // The transfer about to run: whose context and handle dials use. Only
  // the transfer's thread touches these (curl calls Open from it).
  void Begin(const Context* ctx, CURL* easy) {
    ctx_ = ctx;
    easy_ = easy;
    err_ = Error();
  }
  // The transfer has ended: a dialed descriptor curl never connected for
  // (it failed before that) is dropped.
  void End() {
    std::lock_guard lock(mu_);
    dialed_.clear();
  }

  // The dial's own failure, when that is why the transfer failed.
  const Error& Err() const { return err_; }

  static curl_socket_t Open(void* user, curlsocktype purpose, curl_sockaddr*) {
    auto* d = static_cast<Dialer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    std::string address = DialedAddr(d->easy_);
    if (address.empty()) return CURL_SOCKET_BAD;
    if (auto ip = ParseAddrPort(address)) address = ip->Unmap().String();
    auto dialed = d->options_->dial(*d->ctx_, address);
    if (!dialed) {
      d->err_ = dialed.error();
      return CURL_SOCKET_BAD;
    }
    UniqueFD remote(*dialed);
    // curl's socket gets a name of its own, by which the listener's side
    // finds the descriptor dialed for it.
    UniqueFD fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return CURL_SOCKET_BAD;
    auto name = AutoBind(fd.Get());
    if (!name) return CURL_SOCKET_BAD;
    {
      std::lock_guard lock(d->mu_);
      d->dialed_[*name] = std::move(remote);
    }
    return fd.Release();
  }

 private:
  // Gives the socket an unused abstract name picked by the kernel.
  static Result<std::string> AutoBind(int fd) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sa_family_t)) != 0) {
      return std::unexpected(Errno("bind", "", errno));
    }
    socklen_t len = sizeof(sun);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sun), &len) != 0) {
      return std::unexpected(Errno("getsockname", "", errno));
    }
    size_t name_len = len - offsetof(sockaddr_un, sun_path);
    if (name_len < 2 || sun.sun_path[0] != '\0') {
      return std::unexpected(NewError("http: no private address for dialed connections"));
    }
    return std::string(sun.sun_path + 1, name_len - 1);
  }

  // One direction of a relayed connection.
  struct Flow {
    std::string buf;
    size_t off = 0;     // buf[off:] is still to be sent
    bool eof = false;   // the source has no more to send
    bool shut = false;  // the end of it was passed on
  };
  // ends[0] is curl's connection, ends[1] the dialed one; flows[i] carries
  // ends[i] to ends[1 - i].
  struct Link {
    UniqueFD ends[2];
    Flow flows[2];
  };

  void Run(const std::stop_token& stop) {
    std::vector<Link> links;
    std::vector<pollfd> fds;
    std::vector<char> chunk(kRelayChunk);
    while (!stop.stop_requested()) {
      fds.assign({{wake_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}});
      for (auto& l : links) {
        short ev[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
          bool pending = l.flows[i].off < l.flows[i].buf.size();
          if (!l.flows[i].eof && !pending) ev[i] |= POLLIN;
          if (pending) ev[1 - i] |= POLLOUT;
        }
        for (int i = 0; i < 2; ++i) fds.push_back({ev[i] ? l.ends[i].Get() : -1, ev[i], 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents) wake_.Drain();
      for (size_t k = 0; k < links.size(); ++k) {
        if (!Move(links[k], fds[2 + 2 * k].revents, fds[3 + 2 * k].revents, chunk)) {
          links[k].ends[0].Reset();
          links[k].ends[1].Reset();
        }
      }
      std::erase_if(links, [](const Link& l) { return !l.ends[0]; });
      if (fds[1].revents) Accept(links);
    }
  }

  // Serves a connection to the listener: only curl, from this process, is
  // let in, and each gets the descriptor dialed for its socket.
  void Accept(std::vector<Link>& links) {
    for (;;) {
      UniqueFD in(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!in) return;
      ucred cred{};
      socklen_t len = sizeof(cred);
      if (::getsockopt(in.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
          cred.pid != ::getpid()) {
        continue;
      }
      sockaddr_un peer{};
      len = sizeof(peer);
      if (::getpeername(in.Get(), reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
      size_t name_len = len - offsetof(sockaddr_un, sun_path);
      if (name_len < 2 || peer.sun_path[0] != '\0') continue;
      Link l;
      {
        std::lock_guard lock(mu_);
        auto it = dialed_.find(std::string(peer.sun_path + 1, name_len - 1));
        if (it == dialed_.end()) continue;
        l.ends[1] = std::move(it->second);
        dialed_.erase(it);
      }
      l.ends[0] = std::move(in);
      int flags = ::fcntl(l.ends[1].Get(), F_GETFL);
      if (flags < 0 || ::fcntl(l.ends[1].Get(), F_SETFL, flags | O_NONBLOCK) != 0) continue;
      // What curl writes in parts (a header, then a body) goes out at
      // once, as on curl's own connections; a descriptor that is no TCP
      // socket refuses, which does no harm.
      int one = 1;
      (void)::setsockopt(l.ends[1].Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      links.push_back(std::move(l));
    }
  }

  // Moves what poll said is ready; false once the link is done or broken.
  // curl never half-closes a connection it still reads from, so its close
  // ends the link at once (a dialed peer that does not answer any more
  // holds nothing).
  static bool Move(Link& l, short rev0, short rev1, std::vector<char>& chunk) {
    const short rev[2] = {rev0, rev1};
    for (int i = 0; i < 2; ++i) {
      Flow& f = l.flows[i];
      int src = l.ends[i].Get();
      int dst = l.ends[1 - i].Get();
      if (!f.eof && f.off == f.buf.size() && (rev[i] & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::recv(src, chunk.data(), chunk.size(), 0);
        if (n > 0) {
          f.buf.assign(chunk.data(), static_cast<size_t>(n));
          f.off = 0;
        } else if (n == 0) {
          f.eof = true;
          if (i == 0) return false;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return false;
        }
      }
      if (f.off < f.buf.size()) {
        // Tried at once: most of the time the other side has room.
        ssize_t n =
            ::send(dst, f.buf.data() + f.off, f.buf.size() - f.off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          f.off += static_cast<size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return false;
        }
      }
      if (f.eof && f.off == f.buf.size() && !f.shut) {
        ::shutdown(dst, SHUT_WR);
        f.shut = true;
      }
    }
    return !(l.flows[0].shut && l.flows[1].shut);
  }

  static constexpr size_t kRelayChunk = 256 << 10;

  const HTTPClientOptions* options_;
  const Context* ctx_ = nullptr;
  CURL* easy_ = nullptr;
  Error err_;
  WakePipe wake_;
  UniqueFD listener_;
  std::string dir_;   // mode 0700
  std::string path_;  // the listener's socket file in it
  std::mutex mu_;
  std::unordered_map<std::string, UniqueFD> dialed_;  // by curl's socket name, not yet accepted
  std::jthread thread_;
};

// What one transfer collects through curl's callbacks.
struct Transfer {
  HTTPResponse response;
  size_t body_limit = HTTPClient::kNoLimit;
  const std::function<Error(std::string_view)>* sink = nullptr;
  const std::function<Error(const HTTPResponse&, std::string_view)>* head_sink = nullptr;
  Error sink_err;
  bool head_done = false;  // the final answer's headers are all in

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view piece(data, size * n);
    if (t->sink || t->head_sink) {
      if (auto err = t->sink ? (*t->sink)(piece) : (*t->head_sink)(t->response, piece)) {
        t->sink_err = std::move(err);
        return 0;
      }
      return piece.size();
    }
    size_t room = t->body_limit - t->response.body.size();
    if (piece.size() > room) {
      t->response.body.append(piece.substr(0, room));
      t->response.truncated = true;
      return 0;  // ends the transfer; not read further
    }
    t->response.body.append(piece);
    return piece.size();
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    auto& headers = t->response.headers;
    if (line.starts_with("HTTP/")) {
      // A new answer (after a redirect, a 100 Continue or a proxy's
      // CONNECT): only the final one's headers count.
      headers.clear();
      t->head_done = false;
      size_t blank = line.find(' ');
      int code = 0;
      if (blank != std::string_view::npos) {
        std::string_view rest = line.substr(blank + 1);
        std::from_chars(rest.data(), rest.data() + rest.size(), code);
      }
      t->response.status = code;
    } else if (line == "\r\n" || line == "\n") {
      t->head_done = t->response.status >= 200;
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (!headers.empty()) {
        headers.back().value += ' ';
        headers.back().value += TrimSpace(line);
      }
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      headers.push_back({std::string(TrimSpace(line.substr(0, colon))),
                         std::string(TrimSpace(line.substr(colon + 1)))});
    }
    return line.size();
  }
};

}  // namespace

// A connection cache: a multi handle, which serves one request at a time,
// with the relay of its dialed connections.
struct Conns {
  CURLM* multi = nullptr;
  std::unique_ptr<Dialer> dialer;
  std::chrono::steady_clock::time_point idle_since;

  Conns() = default;
  ~Conns() {
    // curl closes its connections first; then the relay ends.
    if (multi) curl_multi_cleanup(multi);
  }
  Conns(const Conns&) = delete;
  Conns& operator=(const Conns&) = delete;
};

// What requests of one client share. The DNS cache is shared through a
// share handle with a lock per kind of data. Connections are not: curl does
// not support one connection cache used by several threads at once. Each
// request takes a cache of its own (holding at most one connection); idle
// ones wait in a pool, so that later requests, from whatever thread, reuse
// their connections.
struct HTTPClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  // The environment's no-proxy list plus loopback, which never goes through
  // a proxy.
  std::string no_proxy;
  mutable std::mutex pool_mu;
  mutable std::vector<std::unique_ptr<Conns>> idle;  // the last one used most recently

  Shared() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    idle.clear();
    curl_share_cleanup(share);
  }

  // A connection cache for one request: from the pool when reuse is
  // wanted, else a fresh one that goes away after it.
  struct Lease {
    const Shared* shared = nullptr;
    const HTTPClientOptions& options;
    std::unique_ptr<Conns> conns;
    Error err;
    Lease(const Shared* s, const HTTPClientOptions& o) : shared(s), options(o) {
      std::vector<std::unique_ptr<Conns>> stale;
      if (o.keep_alive) {
        std::lock_guard lock(s->pool_mu);
        auto now = std::chrono::steady_clock::now();
        // Caches idle for too long go, with their connections.
        for (auto& c : s->idle) {
          if (now - c->idle_since > IdleTimeout(o)) stale.push_back(std::move(c));
        }
        std::erase(s->idle, nullptr);
        if (!s->idle.empty()) {
          conns = std::move(s->idle.back());
          s->idle.pop_back();
        }
      }
      if (conns) return;
      conns = std::make_unique<Conns>();
      conns->multi = curl_multi_init();
      if (!conns->multi) {
        err = NewError("http: cannot start a transfer");
        return;
      }
      // One connection per cache: the pool's size bounds them.
      curl_multi_setopt(conns->multi, CURLMOPT_MAXCONNECTS, 1L);
      if (o.dial) {
        conns->dialer = std::make_unique<Dialer>(&o);
        err = conns->dialer->Start();
      }
    }
    ~Lease() {
      if (!conns || err || !options.keep_alive) return;
      conns->idle_since = std::chrono::steady_clock::now();
      std::lock_guard lock(shared->pool_mu);
      if (shared->idle.size() < options.max_idle) shared->idle.push_back(std::move(conns));
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
  };

  static Duration IdleTimeout(const HTTPClientOptions& o) {
    return o.idle_timeout > Duration::zero() ? o.idle_timeout : std::chrono::minutes(2);
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }

  Result<HTTPResponse> Run(const HTTPClientOptions& options, const Context& ctx,
                           const HTTPRequest& req, Transfer& t) const;
};

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {
  GlobalInit();
  shared_->no_proxy = NoProxyList();
}

HTTPClient::~HTTPClient() = default;

Result<HTTPResponse> HTTPClient::Do(const Context& ctx, const HTTPRequest& req,
                                    size_t body_limit) const {
  Transfer t;
  t.body_limit = body_limit;
  return shared_->Run(options_, ctx, req, t);
}

Result<HTTPResponse> HTTPClient::Stream(const Context& ctx, const HTTPRequest& req,
                                        const std::function<Error(std::string_view)>& sink) const {
  Transfer t;
  t.sink = &sink;
  return shared_->Run(options_, ctx, req, t);
}

Result<HTTPResponse> HTTPClient::StreamWithHead(
    const Context& ctx, const HTTPRequest& req,
    const std::function<Error(const HTTPResponse&, std::string_view)>& sink) const {
  Transfer t;
  t.head_sink = &sink;
  return shared_->Run(options_, ctx, req, t);
}

Result<HTTPResponse> HTTPClient::Shared::Run(const HTTPClientOptions& options, const Context& ctx,
                                             const HTTPRequest& req, Transfer& t) const {
  const std::string what = MethodWord(req.method) + " " + Quote(req.url);
  auto fail = [&](const Error& cause, std::string_view detail) {
    return std::unexpected(WrapAs(cause, what + ": " + std::string(detail)));
  };
  if (auto err = ctx.Err()) return fail(err, err.Message());

  // Everything curl points into must outlive the easy handle, and the multi
  // handle must outlive it too.
  Lease lease(this, options);
  if (lease.err) return std::unexpected(NewError(what + ": " + lease.err.Message()));
  Dialer* dialer = lease.conns->dialer.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  Slist headers;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(NewError(what + ": http: cannot start a transfer"));
  CURL* e = easy.get();

  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!options.user_agent.empty())
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  if (dialer) {
    dialer->Begin(&ctx, e);
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, dialer->Path().c_str());
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Dialer::Open);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, dialer);
  } else if (!options.local_address.empty()) {
    curl_easy_setopt(e, CURLOPT_INTERFACE, ("host!" + options.local_address).c_str());
  } else if (!options.interface.empty()) {
    curl_easy_setopt(e, CURLOPT_INTERFACE, ("if!" + options.interface).c_str());
  }
  if (!options.keep_alive) curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  if (options.connect_timeout > Duration::zero()) {
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(
            std::chrono::ceil<std::chrono::milliseconds>(options.connect_timeout).count()));
  }
  long max_age = static_cast<long>(
      std::chrono::ceil<std::chrono::seconds>(Shared::IdleTimeout(options)).count());
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, max_age);

  // POST goes through curl's own POST so that a 301/302/303 turns it into a
  // GET as browsers do; other methods with a body keep the body and only
  // change the word on the request line.
  // POST, PUT and PATCH always state a length, "Content-Length: 0" when
  // there is no body: servers may refuse them otherwise (411).
  std::optional<std::string_view> body = req.body_view;
  if (!body && req.body) body = *req.body;
  if (!body && (req.method == "POST" || req.method == "PUT" || req.method == "PATCH")) {
    body = std::string_view();
  }
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    // Never a null pointer: curl would read the body from its read
    // function (standard input) instead.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body->empty() ? "" : body->data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  bool has_content_type = false;
  for (const auto& h : req.headers) {
    // A line break would smuggle another header (or a request) onto the wire.
    if ((h.name + h.value).find_first_of("\r\n") != std::string::npos) {
      return std::unexpected(NewError(what + ": http: invalid header " + Quote(h.name)));
    }
    has_content_type = has_content_type || EqualFold(h.name, "Content-Type");
    // "Name;" is curl's way of sending a header with an empty value.
    Append(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // curl would label every body as a form and make large ones wait for a
  // 100 Continue; neither is asked for.
  if (body && !has_content_type) Append(headers, "Content-Type:");
  Append(headers, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

  std::optional<Duration> limit;
  bool ctx_tighter = false;
  if (options.timeout > Duration::zero()) limit = options.timeout;
  if (auto left = TimeLeft(ctx); left && (!limit || *left <= *limit)) {
    limit = left;
    ctx_tighter = true;
  }
  if (limit) {
    long ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(*limit).count());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
  }

  // The multi interface to be able to wake the transfer when ctx ends, and
  // to watch it for a stall.
  CURLM* m = lease.conns->multi;
  curl_multi_add_handle(m, e);
  bool ended = false;
  bool stalled = false;
  CURLcode code = CURLE_OK;
  CURLMcode mcode = CURLM_OK;
  {
    auto hook = ctx.OnCancel([m] { curl_multi_wakeup(m); });
    using Steady = std::chrono::steady_clock;
    const bool watch = options.header_timeout > Duration::zero();
    auto last_moved = Steady::now();
    curl_off_t moved = 0;
    for (;;) {
      int running = 0;
      mcode = curl_multi_perform(m, &running);
      if (mcode != CURLM_OK || running == 0) break;
      if (ctx.Done()) {
        ended = true;
        break;
      }
      int wait_ms = 1000;
      if (watch) {
        curl_off_t up = 0, down = 0;
        long head = 0;
        curl_easy_getinfo(e, CURLINFO_SIZE_UPLOAD_T, &up);
        curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &head);
        auto now = Steady::now();
        if (up + down + head != moved) {
          moved = up + down + head;
          last_moved = now;
        }
        auto left = options.header_timeout - (now - last_moved);
        if (left <= Duration::zero()) {
          stalled = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(
            wait_ms, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      mcode = curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
      if (mcode != CURLM_OK) break;
    }
  }
  if (dialer) dialer->End();
  if (!ended && !stalled && mcode == CURLM_OK) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(m, e);

  if (ended) {
    Error err = ctx.Err();
    return fail(err, err.Message());
  }
  if (stalled) {
    return fail(ErrDeadlineExceeded,
                fmt::format("{} (nothing for {})",
                            t.head_done ? "timeout awaiting the rest of the answer"
                                        : "timeout awaiting response headers",
                            FormatDuration(options.header_timeout)));
  }
  if (mcode != CURLM_OK) return std::unexpected(NewError(what + ": " + curl_multi_strerror(mcode)));
  if (code == CURLE_WRITE_ERROR && t.sink_err) return std::unexpected(t.sink_err);
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.response.truncated)) {
    if (code == CURLE_OPERATION_TIMEDOUT) {
      if (ctx_tighter) {
        Error err = ctx.Err() ? ctx.Err() : ErrDeadlineExceeded;
        return fail(err, err.Message());
      }
      return fail(ErrDeadlineExceeded, "context deadline exceeded (client timeout exceeded)");
    }
    if (dialer && dialer->Err()) return fail(dialer->Err(), dialer->Err().Message());
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    if (code == CURLE_COULDNT_CONNECT && os_errno == ECONNREFUSED) {
      Error refused = Errno("connect", "", ECONNREFUSED);
      std::string dialed = DialedAddr(e);
      if (dialed.empty()) return fail(refused, refused.Message());
      return fail(refused, "dial tcp " + dialed + ": " + refused.Message());
    }
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(code);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return std::unexpected(NewError(what + ": " + LowerFirst(std::move(detail))));
  }

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

// Go's table of reason phrases.
constexpr std::pair<int, std::string_view> kStatusTexts[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

std::string_view StatusText(int code) {
  for (const auto& [c, text] : kStatusTexts) {
    if (c == code) return text;
  }
  return "";
}

}  // namespace zarkel::base
