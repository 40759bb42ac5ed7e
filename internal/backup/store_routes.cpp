// The routes of the store protocol (Server::serve).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/backup/snapshot.h"
#include "internal/backup/spool.h"
#include "internal/backup/store_server.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace zarkel::backup {
namespace {

namespace json = base::json;

// Prune's 423 text for a locked snapshot whose reference list is not usable. The client goes by
// the status and reports ErrLocked.
constexpr std::string_view kEarlierVersionLocked =
    "a locked backup made by an earlier version is stored here; clean-up waits until its lock "
    "ends";

// Used for answers built as a json::Value; the snapshot list arrives already encoded and sets its
// own headers.
void Answer(base::ServerResponse& res, int status, const json::Value& v) {
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = json::Dump(v) + "\n";
}

// The client shows the "error" member as "backup store: <text>". Returning void lets the handlers
// write "return Fail(...)" to answer and stop in one step.
void Fail(base::ServerResponse& res, int status, std::string_view text) {
  json::Value v = json::Value::object();
  v["error"] = std::string(text);
  Answer(res, status, v);
}

// A request body that did not arrive: over the route's cap (413 with the
// route's text), or cut off or stalled on the way (400 saying so).
void BodyFailed(base::ServerResponse& res, const base::Error& err, std::string_view too_large) {
  if (base::Is(err, base::ErrBodyTooLarge)) return Fail(res, 413, too_large);
  Fail(res, 400, "the request did not arrive whole: " + err.Message());
}

// Reads the body into spool; on failure answers and returns false. A
// failure to write the spool is the store's (500).
bool SpoolBody(base::ServerRequest& req, base::ServerResponse& res, Spool& spool, size_t cap,
               std::string_view too_large) {
  base::Error write_err;
  // An error returned by the callback ends the reading and comes back in err as well. Keeping
  // write_err apart is what tells a full disk here (500) from a body that failed on its way (400
  // or 413).
  base::Error err = req.ReadBodyTo(cap, [&](std::string_view p) {
    write_err = spool.Write(p);
    return write_err;
  });
  if (!err) return true;
  if (write_err) {
    Fail(res, 500, write_err.Message());
  } else {
    BodyFailed(res, err, too_large);
  }
  return false;
}

void Blob(base::ServerResponse& res, std::string body) {
  res.status = 200;
  res.SetHeader("Content-Type", "application/octet-stream");
  res.body = std::move(body);
}

// Starts from an array, so an empty list is sent as [] and not as null.
json::Value StringList(const std::vector<std::string>& list) {
  json::Value v = json::Value::array();
  for (const auto& s : list) v.push_back(s);
  return v;
}

// Writes the day in the server's local time with English month names whatever the locale: month 3
// takes index 2 and gives, say, "5 March 2026".
std::string LongDate(base::Time t) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  auto c = t.Local().ToCivil();
  return fmt::format("{} {} {}", c.day, kMonths[static_cast<size_t>(c.month - 1)], c.year);
}

// Given to Cancel as the reason when the watched client hangs up.
const base::Error ErrClientGone = base::NewError("backup store: the client went away");

#ifdef POLLRDHUP
// POLLRDHUP also reports a peer that has only shut down its sending side, which POLLHUP alone does
// not.
constexpr short kGone = POLLRDHUP | POLLHUP | POLLERR;
#else
constexpr short kGone = POLLHUP | POLLERR;
#endif

// Whether the peer of fd closed its side (within timeout_ms).
bool HungUp(int fd, int timeout_ms) {
  // POLLHUP and POLLERR are reported whether asked for or not, but POLLRDHUP must be named in the
  // events.
  pollfd p{fd, kGone, 0};
  // A timeout (0) and a failed poll (-1) both count as not hung up. With timeout_ms 0 the call
  // returns at once.
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & kGone);
}

// A context that ends when the client hangs up (or parent ends), for work
// nobody would wait for any more. Never reads the socket.
class ClientWatch {
 public:
  // Without a descriptor (fd below 0) the context simply follows parent. Otherwise fd must stay
  // open until the destructor has run, because the thread polls it by number.
  ClientWatch(const base::Context& parent, int fd) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
    if (fd < 0) return;
    // A client that is already gone needs neither pipe nor thread.
    if (HungUp(fd, 0)) {
      cancel_.Cancel(ErrClientGone);
      return;
    }
    int ends[2];
    // Without a pipe the thread could not be woken to end, so none is started: the work goes on,
    // merely without noticing a hang-up.
    if (::pipe(ends) != 0) return;
    wake_.Reset(ends[0]);
    poke_.Reset(ends[1]);
    ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    // Started last, since it reads wake_ and cancel_. It holds this, so the object must stay where
    // it is while the thread runs.
    thread_ = std::thread([this, fd] {
      pollfd p[2] = {{fd, kGone, 0}, {wake_.Get(), POLLIN, 0}};
      for (;;) {
        // Sleeps without a limit until the client hangs up or the destructor writes to the pipe.
        int n = ::poll(p, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        // The pipe is looked at before the socket: once the destructor has called, a hang-up seen
        // at the same moment no longer matters.
        if (n < 0 || p[1].revents != 0) return;
        if (p[0].revents & kGone) {
          cancel_.Cancel(ErrClientGone);
          return;
        }
      }
    });
  }
  ~ClientWatch() {
    // Not joinable when the constructor returned early; then there is nobody to wake.
    if (thread_.joinable()) {
      char one = 1;
      (void)!::write(poke_.Get(), &one, 1);
      // Must come before the members go: the thread still uses the pipe and cancel_, and
      // destroying a joinable std::thread terminates the process.
      thread_.join();
    }
    // Ends the context on every way out, also when no thread ran.
    cancel_();
  }
  const base::Context& ctx() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::UniqueFD wake_, poke_;  // a pipe: its reading end, its writing end
  std::thread thread_;
};

enum class Op {
  Info,
  Sources,
  Missing,
  PutChunk,
  GetChunk,
  List,
  PutRefs,
  PutSnap,
  GetSnap,
  DelSnap,
  Prune,
  Stats
};

struct Method {
  std::string_view method;
  Op op;
};

// A path of the protocol: the methods it takes, and its {src} and {id} or
// {name} when it has them. No methods: no such path.
struct Route {
  std::vector<Method> methods;
  // Both are views into the path given to MatchRoute and are valid only as long as that string is.
  std::string_view src;
  std::string_view arg;
};

// Splits at every slash and keeps empty segments, so stray slashes are not forgiven: "/" gives one
// empty segment (Info), "/sources/" gives two and matches nothing. The form of src and arg is not
// checked here.
Route MatchRoute(std::string_view path) {
  std::vector<std::string_view> segs;
  if (!path.starts_with('/')) return {};
  while (!path.empty()) {
    // Path starts with a slash at each turn; the last line of the loop leaves the next slash in
    // place for this.
    path.remove_prefix(1);
    size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  Route r;
  if (segs.size() == 1) {
    if (segs[0].empty()) r.methods = {{"GET", Op::Info}};
    if (segs[0] == "sources") r.methods = {{"GET", Op::Sources}};
    return r;
  }
  // Two segments never match, so "/b/7" is no path, and neither is "/b//stats" with its empty
  // source.
  if (segs.size() < 3 || segs.size() > 4 || segs[0] != "b" || segs[1].empty()) return r;
  // "/b/7/snapshots/" with nothing behind the slash is a 404, not the list.
  if (segs.size() == 4 && segs[3].empty()) return r;
  r.src = segs[1];
  std::string_view word = segs[2];
  if (segs.size() == 3) {
    if (word == "missing") r.methods = {{"POST", Op::Missing}};
    if (word == "snapshots") r.methods = {{"GET", Op::List}};
    if (word == "prune") r.methods = {{"POST", Op::Prune}};
    if (word == "stats") r.methods = {{"GET", Op::Stats}};
    return r;
  }
  r.arg = segs[3];
  if (word == "chunks") r.methods = {{"PUT", Op::PutChunk}, {"GET", Op::GetChunk}};
  if (word == "refs") r.methods = {{"PUT", Op::PutRefs}};
  if (word == "snapshots") {
    r.methods = {{"PUT", Op::PutSnap}, {"GET", Op::GetSnap}, {"DELETE", Op::DelSnap}};
  }
  return r;
}

// The operation of the request, or the mux's usual 404 or 405 answer.
std::optional<Op> PickMethod(const Route& route, const base::ServerRequest& req,
                             base::ServerResponse& res) {
  if (route.methods.empty()) {
    res.status = 404;
    res.SetHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = "404 page not found\n";
    return std::nullopt;
  }
  for (const auto& m : route.methods) {
    if (req.method == m.method || (req.method == "HEAD" && m.method == "GET")) return m.op;
  }
  // For a chunk's path this builds "PUT, GET, HEAD".
  std::string allow;
  for (const auto& m : route.methods) {
    allow += allow.empty() ? "" : ", ";
    allow += m.method;
    if (m.method == "GET") allow += ", HEAD";
  }
  res.status = 405;
  res.SetHeader("Allow", allow);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = "Method Not Allowed\n";
  return std::nullopt;
}

// The id of 64 lower-case hexadecimal characters; false for anything else.
bool ParseRawID(std::string_view hex, RawID& out) {
  // Everything below relies on this check: 64 characters to index, each 0-9 or a-f for nibble.
  if (!ValidID(hex)) return false;
  auto nibble = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i < out.size(); ++i) {
    // Two characters make a byte, high half first: "3f" gives 3 << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return true;
}

// Adds the ids of a reference list (32 bytes each) to the sorted ids.
void MergeRefs(std::vector<RawID>& keep, std::string_view raw) {
  // Expects keep sorted without duplicates and leaves it so, which the next merge and Prune's
  // binary search both need.
  const size_t had = keep.size();
  // Only whole ids count: 70 bytes add two, and the 6 left over are ignored.
  keep.resize(had + raw.size() / 32);
  std::memcpy(keep.data() + had, raw.data(), raw.size() / 32 * 32);
  // Taken after the resize, which may move the elements and make earlier iterators invalid.
  const auto added = keep.begin() + static_cast<std::ptrdiff_t>(had);
  // Stored sorted; a list damaged on disk still counts whole.
  if (!std::is_sorted(added, keep.end())) std::sort(added, keep.end());
  std::inplace_merge(keep.begin(), added, keep.end());
  // unique drops only neighbours that are equal, so it has to follow the merge.
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
}

// Parses the body as it arrives, so only the ids are held in memory and not the whole text.
base::Result<std::vector<RawID>> ReadKeepList(base::ServerRequest& req) {
  KeepListReader reader;
  auto err = req.ReadBodyTo(kMaxKeepBody, [&](std::string_view part) { return reader.Add(part); });
  if (err) return std::unexpected(err);
  return reader.Finish();
}

}  // namespace

// Ends the current line. A line that is no valid id, an empty one included, is skipped without an
// error; only too many ids fail.
base::Error KeepListReader::take() {
  std::string_view text = base::TrimSpace(line_);
  RawID id;
  if (ParseRawID(text, id)) {
    // Counts ids as they come, repeated ones too, since duplicates are removed only in Finish.
    if (ids_.size() == kMaxKeepIDs) return base::NewError("too many ids");
    ids_.push_back(id);
  }
  // Also after a skipped line, or its text would run into the next one.
  line_.clear();
  return {};
}

base::Error KeepListReader::Add(std::string_view part) {
  while (!part.empty()) {
    size_t nl = part.find('\n');
    // A line may be split between parts: "ab" and then "cd\n" make one line "abcd". Without a
    // newline nl is npos, and substr takes the whole rest.
    line_.append(part.substr(0, nl));
    // Tested on unfinished lines too, so a body without newlines fails early instead of piling up
    // in line_.
    if (line_.size() > kMaxKeepLine) return base::NewError("line too long");
    if (nl == std::string_view::npos) return {};
    if (auto err = take()) return err;
    part.remove_prefix(nl + 1);
  }
  return {};
}

// The last line needs no newline: take() handles what is left, and an empty rest adds nothing.
// Call it once, after the last Add, as it moves the ids out.
base::Result<std::vector<RawID>> KeepListReader::Finish() {
  if (auto err = take()) return std::unexpected(err);
  std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  return std::move(ids_);
}

// Goes from path to method to permission to the source's store, and only then to the operation;
// the first step that fails answers and ends the request.
void Server::serve(base::ServerRequest& req, base::ServerResponse& res) {
  const Route route = MatchRoute(req.path);
  const auto op = PickMethod(route, req, res);
  if (!op) return;

  if (*op == Op::Info || *op == Op::Sources) {
    // A server without an auth_ function refuses everybody. Source 0 asks only whether the caller
    // is a device of the network.
    if (!auth_ || !auth_(req, 0).Allowed) return Fail(res, 403, "not a device of this network");
    if (*op == Op::Info) {
      // Whole days, rounded down and never negative: a lock of 36 hours is reported as 1, one
      // under a day as 0.
      StoreInfo info{.OK = true,
                     .Protocol = kStoreProtocol,
                     .LockDays = std::max<int64_t>(
                         0, std::chrono::duration_cast<std::chrono::hours>(Lock()).count() / 24)};
      return Answer(res, 200, json::Codec<StoreInfo>::Encode(info));
    }
    auto sources = Sources();
    if (!sources) return Fail(res, 500, sources.error().Message());
    json::Value list = json::Value::array();
    for (const auto& s : *sources) list.push_back(json::Codec<Source>::Encode(s));
    return Answer(res, 200, list);
  }

  // The source guard of every /b/{src}/ route.
  uint32_t src = 0;
  // 0 cannot be a source, because auth_ takes it to mean no particular device.
  if (!ParseDeviceID(route.src, src) || src == 0) return Fail(res, 400, "bad device id");
  const bool write = req.method != "GET";
  // A GET asks for any device of the network, so another device can restore; the POST routes,
  // missing included, ask for the source's own.
  Caller caller = auth_ ? auth_(req, write ? src : 0) : Caller{};
  if (!caller.Allowed) return Fail(res, 403, "this address does not belong to that device");
  auto found = storeFor(src, caller.Name, write);
  if (!found) {
    if (base::Is(found.error(), ErrNotFound)) return Fail(res, 404, "no backups from that device");
    return Fail(res, 500, found.error().Message());
  }
  // Both refer to what found holds, so found must stay alive until the operation is done.
  DirStore& store = found->store;
  SourceLock& lock = *found->lock;
  const std::string arg(route.arg);

  // Missing and chunk uploads share the source's lock; refs, snapshot, delete and prune take it
  // alone, and the reading operations take none. Where a request has a body, it is read before the
  // lock is taken, so a slow client does not hold up the others.
  switch (*op) {
    case Op::Missing: {
      auto body = req.ReadBody(kMaxMissingBody);
      if (!body) return Fail(res, 400, "invalid JSON");
      auto ids = json::Decode<std::vector<std::string>>(*body);
      if (!ids) return Fail(res, 400, "invalid JSON");
      if (auto err = lock.LockShared(req.ctx)) return Fail(res, 503, err.Message());
      // Made only after the lock was obtained, and true must match LockShared: hold gives back the
      // same kind on every return below.
      SourceLockHold hold(&lock, true);
      auto missing = store.Missing(req.ctx, *ids);
      if (!missing) return Fail(res, 400, missing.error().Message());
      return Answer(res, 200, StringList(*missing));
    }
    case Op::PutChunk: {
      // The blob goes to its temporary file as it arrives and takes its
      // name only once whole, under the source's lock, where a chunk held
      // by then keeps its blob. The body of a bad id is read and dropped,
      // so its size is still checked.
      const bool valid = ValidID(arg);
      std::optional<ChunkWriter> writer;
      if (valid) {
        auto begun = store.BeginChunk(arg);
        if (!begun) return Fail(res, 500, begun.error().Message());
        writer.emplace(std::move(*begun));
      }
      base::Error write_err;
      base::Error err = req.ReadBodyTo(kMaxChunkBody, [&](std::string_view part) {
        if (writer) write_err = writer->Write(part);
        return write_err;
      });
      // Looked at before err, which is set too when the write failed and would blame the client
      // for it.
      if (write_err) return Fail(res, 500, write_err.Message());
      if (err) return BodyFailed(res, err, "chunk too large");
      if (auto err = lock.LockShared(req.ctx)) return Fail(res, 503, err.Message());
      SourceLockHold hold(&lock, true);
      if (!valid) return Fail(res, 500, "bad chunk id");
      if (writer) {
        if (auto err = writer->Commit()) return Fail(res, 500, err.Message());
      }
      res.status = 204;
      return;
    }
    case Op::GetChunk: {
      auto blob = store.GetChunk(req.ctx, arg);
      if (!blob) {
        if (base::Is(blob.error(), ErrNotFound)) return Fail(res, 404, "no such chunk");
        return Fail(res, 500, blob.error().Message());
      }
      return Blob(res, std::move(*blob));
    }
    case Op::List: {
      auto list = store.Snapshots(req.ctx);
      if (!list) return Fail(res, 500, list.error().Message());
      res.status = 200;
      res.SetHeader("Content-Type", "application/json");
      // Already text, so it cannot go through Answer, which dumps a json::Value.
      res.body = EncodeSnapshotBlobs(*list) + "\n";
      return;
    }
    case Op::PutRefs: {
      // Checked before the body is spooled, so a bad name writes nothing.
      if (!ValidName(arg)) return Fail(res, 400, "bad snapshot name");
      auto spool = Spool::Create(base::JoinPath(store.Root(), "snapshots"), arg + ".refs");
      if (!spool) return Fail(res, 400, spool.error().Message());
      // SpoolBody has already answered when it returns false.
      if (!SpoolBody(req, res, *spool, kMaxRefsBody, "chunk list too large")) return;
      auto view = spool->View();
      if (!view) return Fail(res, 400, view.error().Message());
      // The exclusive lock comes only now that the list lies whole in the spool. The view is read
      // under it, so spool must live to the end of the case.
      if (auto err = lock.Lock(req.ctx)) return Fail(res, 503, err.Message());
      SourceLockHold hold(&lock, false);
      if (auto err = store.PutRefsRaw(arg, *view)) {
        if (base::Is(err, ErrExists)) return Fail(res, 409, ErrExists.Message());
        return Fail(res, 400, err.Message());
      }
      res.status = 204;
      return;
    }
    case Op::PutSnap: {
      std::string meta;
      std::string_view header = req.Header("X-ZKL-Meta");
      // Checked before the spool is made, so a request without a usable summary writes nothing. A
      // header that decodes to nothing is refused as well.
      if (header.empty() || !Base64Decode(header, meta) || meta.empty()) {
        return Fail(res, 400, "missing snapshot summary");
      }
      if (!ValidName(arg)) return Fail(res, 500, "bad snapshot name");
      auto spool = Spool::Create(base::JoinPath(store.Root(), "snapshots"), arg + ".full");
      if (!spool) return Fail(res, 500, spool.error().Message());
      if (!SpoolBody(req, res, *spool, kMaxManifestBody, "snapshot too large")) return;
      auto view = spool->View();
      if (!view) return Fail(res, 500, view.error().Message());
      if (auto err = lock.Lock(req.ctx)) return Fail(res, 503, err.Message());
      SourceLockHold hold(&lock, false);
      if (auto err = store.PutSnapshot(req.ctx, arg, meta, *view)) {
        if (base::Is(err, ErrExists)) return Fail(res, 409, ErrExists.Message());
        if (base::Is(err, ErrChunksGone)) return Fail(res, 422, err.Message());
        return Fail(res, 500, err.Message());
      }
      res.status = 204;
      return;
    }
    case Op::GetSnap: {
      if (!ValidName(arg)) return Fail(res, 500, "bad snapshot name");
      // Streamed from the file: a manifest may be large.
      std::string path = store.SnapshotPath(arg, ".full");
      // O_NOFOLLOW makes a symbolic link under this name fail with a 500 instead of sending what
      // it points to.
      base::UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      struct stat st {};
      if (!fd) {
        if (errno == ENOENT) return Fail(res, 404, "no such snapshot");
        return Fail(res, 500, base::Errno("open", path, errno).Message());
      }
      // Asks the open descriptor, not the path, so the size belongs to the file being sent even if
      // the name is deleted meanwhile.
      if (::fstat(fd.Get(), &st) != 0)
        return Fail(res, 500, base::Errno("stat", path, errno).Message());
      res.status = 200;
      res.SetHeader("Content-Type", "application/octet-stream");
      // The response owns the descriptor from here on, so fd must not be used below.
      res.body_file = std::move(fd);
      res.body_file_size = static_cast<uint64_t>(st.st_size);
      return;
    }
    case Op::DelSnap: {
      if (auto err = lock.Lock(req.ctx)) return Fail(res, 503, err.Message());
      SourceLockHold hold(&lock, false);
      if (!ValidName(arg)) return Fail(res, 500, "bad snapshot name");
      // Asked while the source's lock is held exclusively, so no other request that takes the lock
      // comes between this answer and the delete.
      if (auto until = lockedUntil(store, arg); until.locked) {
        return Fail(res, 423,
                    fmt::format("this backup is locked until {} and cannot be deleted before then",
                                LongDate(until.end)));
      }
      if (auto err = store.DeleteSnapshot(req.ctx, arg)) {
        if (base::Is(err, ErrNotFound)) return Fail(res, 404, "no such snapshot");
        return Fail(res, 500, err.Message());
      }
      res.status = 204;
      return;
    }
    case Op::Prune: {
      auto keep_list = ReadKeepList(req);
      if (!keep_list) return Fail(res, 400, "bad keep list");
      std::vector<RawID>& keep = *keep_list;
      // Nobody waits for a prune whose client went away: stop it, also
      // while it waits for uploads to finish.
      ClientWatch watch(req.ctx, req.fd);
      // Waits on the watch's context, not the request's, so a hang-up also ends the wait for the
      // lock.
      if (auto err = lock.Lock(watch.ctx())) return Fail(res, 503, err.Message());
      SourceLockHold hold(&lock, false);
      // Listed under the exclusive lock: no snapshot can be put between this list and the removal
      // of chunks.
      auto snaps = store.Snapshots(watch.ctx());
      if (!snaps) return Fail(res, 500, snaps.error().Message());
      for (const auto& s : *snaps) {
        // A list that cannot be read stops the prune: its chunks would go.
        std::string raw;
        auto usable = store.RefsRaw(s.Name, raw);
        if (!usable) return Fail(res, 500, usable.error().Message());
        // The client's list can only add to what is kept: a chunk named by a stored snapshot's
        // refs stays even if the client leaves it out.
        MergeRefs(keep, raw);
        // Without a usable list, only the client's keep list speaks for this snapshot's chunks.
        // That is accepted for an unlocked snapshot, but a locked one stops the whole prune before
        // anything is removed.
        if (!*usable && lockedUntil(store, s.Name).locked) {
          return Fail(res, 423, kEarlierVersionLocked);
        }
      }
      Pruned pruned;
      auto kept = [&keep](std::string_view id) {
        RawID raw;
        // Needs keep sorted, as ReadKeepList and MergeRefs leave it. The comparison is on raw
        // bytes, so the id is decoded first.
        return ParseRawID(id, raw) && std::binary_search(keep.begin(), keep.end(), raw);
      };
      if (auto err = store.PruneKeeping(watch.ctx(), kept, pruned)) {
        return Fail(res, 500, err.Message());
      }
      json::Value v = json::Value::object();
      v["removed"] = pruned.Removed;
      v["freed"] = pruned.Freed;
      return Answer(res, 200, v);
    }
    case Op::Stats: {
      auto stats = store.Stats(req.ctx);
      if (!stats) return Fail(res, 500, stats.error().Message());
      return Answer(res, 200, json::Codec<backup::Stats>::Encode(*stats));
    }
    // Both were answered above. Naming them instead of using a default lets the compiler warn when
    // a new Op has no case.
    case Op::Info:
    case Op::Sources:
      break;
  }
}

}  // namespace zarkel::backup
