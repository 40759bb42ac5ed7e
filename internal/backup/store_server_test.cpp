/*
 * Runs the store server against HTTP requests sent from loopback addresses that stand for devices,
 * and checks both the answers and the files left on disk. Call sends ordinary requests and turns
 * the outcome into a Reply; raw sockets take over where a test needs a body that is cut off or
 * badly framed. Device 7 is mostly the owner and device 8 the reader who may look but not write.
 * Lock times are tested by moving clock_ or by changing a file's modification time. The last tests
 * use KeepListReader, OpenLocal and sanitize directly, with no connection.
 */
#include "internal/backup/store_server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <optional>
#include <random>
#include <thread>

#include "internal/backup/cipher.h"
#include "internal/backup/store_test_util.h"
#include "internal/base/files.h"

namespace zarkel::backup {
namespace {

using ::testing::HasSubstr;
using testing::kStranger;
using testing::TempDir;

// A valid chunk id when c is a lower-case hex digit. Its first two characters name the folder it
// lies in, so ID('d') is stored under chunks/dd.
std::string ID(char c) { return std::string(64, c); }
// kName sorts before kOther, which makes kOther the newest when both are stored.
const std::string kName = "1765000000000000000-0000000a";
const std::string kOther = "1765000000000000001-0000000b";

// The exact bytes of an error answer, line end included. The text is not escaped, so it must hold
// no quotes or backslashes.
std::string Error(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

// The fixed seed gives the same bytes in each run, so a failure can be repeated.
std::string RandomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class StoreServerTest : public testing::StoreServerFixture {
 protected:
  // Status 0 means that no HTTP answer came; body then holds the client's error message.
  struct Reply {
    int status = 0;
    std::string body;
  };
  // Without a body argument the request has none, which differs from an empty one. The prune test
  // shortens the timeout to play a client that gives up.
  Reply Call(int device, std::string method, std::string path,
             std::optional<std::string> body = std::nullopt,
             std::vector<base::HTTPHeader> headers = {},
             base::Duration timeout = std::chrono::seconds(20)) {
    auto res = From(device, timeout)
                   .Do(base::Context(), {.method = std::move(method),
                                         .url = base_ + path,
                                         .headers = std::move(headers),
                                         .body = std::move(body)});
    if (!res) return Reply{0, res.error().Message()};
    return Reply{res->status, res->body};
  }
  // The path storeFor builds for a device named "dev 7" with id 7: the name, a "-" and the id
  // again, "dev 7-7".
  std::string SourceDir(int device) {
    return root_ / ("dev " + std::to_string(device) + "-" + std::to_string(device));
  }
  bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  base::HTTPHeader MetaHeader() { return {"X-ZKL-Meta", Base64Encode("meta of " + kName)}; }
  // A complete snapshot of device 7, with a refs file when refs is given.
  void PutSnapshot(const std::string& name, std::optional<std::string> refs) {
    // The refs go first: once the snapshot is stored, a refs upload under its name is answered
    // with 409. A failed ASSERT leaves only this helper, and the calling test runs on.
    if (refs) {
      ASSERT_EQ(Call(7, "PUT", "/b/7/refs/" + name, *refs).status, 204);
    }
    ASSERT_EQ(Call(7, "PUT", "/b/7/snapshots/" + name, "manifest of " + name,
                   {{"X-ZKL-Meta", Base64Encode("meta of " + name)}})
                  .status,
              204);
  }
  // The 32 bytes behind the 64 hex digits; 'a' gives 32 times 0xaa. A refs body is such ids joined
  // without separators.
  std::string Raw(char c) {
    std::string raw;
    HexDecode(ID(c), raw);
    return raw;
  }
};

TEST_F(StoreServerTest, AnswersEachRouteWithItsStatus) {
  // The five hours beyond 14 days must not push lock_days up to 15.
  server_->SetLock(std::chrono::hours(14 * 24 + 5));
  struct Step {
    int device;
    std::string method, path;
    std::optional<std::string> body;
    std::vector<base::HTTPHeader> headers;
    int status;
    std::string answer;
  };
  const std::string b7 = "/b/7";
  const base::HTTPHeader meta = MetaHeader();
  // The rows share one store and build on each other, so their order matters. Device 7's first
  // POST makes the folder that device 8 could not read before. The second PUT of chunk a is
  // answered 204 but keeps "blob a". Chunk b is never stored, as only device 8 tries to send it,
  // so "missing" returns it as often as it was asked for, and the snapshot kOther, whose refs name
  // a and b, is refused for 1 piece. That is why kOther is later "no such snapshot" although its
  // refs were accepted.
  for (const Step& s : std::vector<Step>{
           {7, "GET", "/", {}, {}, 200, "{\"ok\":true,\"protocol\":2,\"lock_days\":14}\n"},
           {kStranger, "GET", "/", {}, {}, 403, Error("not a device of this network")},
           {kStranger, "GET", "/sources", {}, {}, 403, Error("not a device of this network")},
           {kStranger,
            "GET",
            b7 + "/snapshots",
            {},
            {},
            403,
            Error("this address does not belong to that device")},
           {7, "GET", "/b/0/snapshots", {}, {}, 400, Error("bad device id")},
           {7, "GET", "/b/4294967296/snapshots", {}, {}, 400, Error("bad device id")},
           {7, "GET", "/b/x7/snapshots", {}, {}, 400, Error("bad device id")},
           // Reads do not make a source's folder.
           {8, "GET", b7 + "/snapshots", {}, {}, 404, Error("no backups from that device")},
           {8,
            "POST",
            b7 + "/missing",
            "[]",
            {},
            403,
            Error("this address does not belong to that device")},
           // The owner's first write does.
           {7, "POST", b7 + "/missing", "[]", {}, 200, "[]\n"},
           {8, "GET", b7 + "/snapshots", {}, {}, 200, "[]\n"},
           {7, "POST", b7 + "/missing", "[\"bad\"]", {}, 400, Error("bad chunk id")},
           {7, "POST", b7 + "/missing", "{not json", {}, 400, Error("invalid JSON")},
           {7, "PUT", b7 + "/chunks/bad", "x", {}, 500, Error("bad chunk id")},
           {8, "GET", b7 + "/chunks/bad", {}, {}, 500, Error("bad chunk id")},
           {7, "PUT", b7 + "/chunks/" + ID('a'), "blob a", {}, 204, ""},
           {7, "PUT", b7 + "/chunks/" + ID('a'), "other blob", {}, 204, ""},
           {8,
            "PUT",
            b7 + "/chunks/" + ID('b'),
            "blob b",
            {},
            403,
            Error("this address does not belong to that device")},
           {7,
            "POST",
            b7 + "/missing",
            "[\"" + ID('b') + "\",\"" + ID('a') + "\",\"" + ID('b') + "\"]",
            {},
            200,
            "[\"" + ID('b') + "\",\"" + ID('b') + "\"]\n"},
           {8, "GET", b7 + "/chunks/" + ID('a'), {}, {}, 200, "blob a"},
           {8, "GET", b7 + "/chunks/" + ID('b'), {}, {}, 404, Error("no such chunk")},
           {7, "PUT", b7 + "/refs/bad", Raw('a'), {}, 400, Error("bad snapshot name")},
           {7, "PUT", b7 + "/refs/" + kName, Raw('a') + "x", {}, 400, Error("bad chunk list")},
           {7, "PUT", b7 + "/refs/" + kName, Raw('a'), {}, 204, ""},
           // A snapshot naming a chunk the store does not hold is refused.
           {7, "PUT", b7 + "/refs/" + kOther, Raw('a') + Raw('b'), {}, 204, ""},
           {7,
            "PUT",
            b7 + "/snapshots/" + kOther,
            "manifest",
            {meta},
            422,
            Error("the store no longer holds 1 of the pieces this backup needs; the next backup "
                  "sends them again")},
           {7,
            "PUT",
            b7 + "/snapshots/" + kName,
            "manifest",
            {},
            400,
            Error("missing snapshot summary")},
           {7,
            "PUT",
            b7 + "/snapshots/" + kName,
            "manifest",
            {{"X-ZKL-Meta", "!!"}},
            400,
            Error("missing snapshot summary")},
           {7, "PUT", b7 + "/snapshots/bad", "manifest", {meta}, 500, Error("bad snapshot name")},
           {7, "PUT", b7 + "/snapshots/" + kName, "manifest", {meta}, 204, ""},
           {7,
            "PUT",
            b7 + "/snapshots/" + kName,
            "other",
            {meta},
            409,
            Error("a backup of that name is stored already")},
           {7,
            "PUT",
            b7 + "/refs/" + kName,
            Raw('a'),
            {},
            409,
            Error("a backup of that name is stored already")},
           {8, "GET", b7 + "/snapshots/" + kName, {}, {}, 200, "manifest"},
           {8, "GET", b7 + "/snapshots/bad", {}, {}, 500, Error("bad snapshot name")},
           {8, "GET", b7 + "/snapshots/" + kOther, {}, {}, 404, Error("no such snapshot")},
           {8,
            "DELETE",
            b7 + "/snapshots/" + kName,
            {},
            {},
            403,
            Error("this address does not belong to that device")},
           {7, "DELETE", b7 + "/snapshots/bad", {}, {}, 500, Error("bad snapshot name")},
           {7, "DELETE", b7 + "/snapshots/" + kOther, {}, {}, 404, Error("no such snapshot")},
           {7, "POST", b7 + "/prune", std::string(70000, 'a'), {}, 400, Error("bad keep list")},
           {7, "GET", "/nowhere", {}, {}, 404, "404 page not found\n"},
           {7, "GET", b7 + "/chunks/", {}, {}, 404, "404 page not found\n"},
           {7, "DELETE", "/", {}, {}, 405, "Method Not Allowed\n"},
           {7, "GET", b7 + "/prune", {}, {}, 405, "Method Not Allowed\n"},
       }) {
    Reply r = Call(s.device, s.method, s.path, s.body, s.headers);
    EXPECT_EQ(r.status, s.status) << s.device << " " << s.method << " " << s.path << ": " << r.body;
    EXPECT_EQ(r.body, s.answer) << s.device << " " << s.method << " " << s.path;
  }
  // The listing carries the meta as base64 and the stats count the files.
  Reply list = Call(8, "GET", b7 + "/snapshots");
  // Only kName appears: refs without a manifest, as kOther has, do not make a snapshot.
  EXPECT_EQ(list.body, "[{\"name\":\"" + kName + "\",\"meta\":\"" +
                           Base64Encode("meta of " + kName) + "\"}]\n");
  Reply stats = Call(8, "GET", b7 + "/stats");
  // One chunk, because the repeated upload of a added nothing and b was refused.
  EXPECT_THAT(stats.body, HasSubstr("\"snapshots\":1,\"chunks\":1"));
}

TEST_F(StoreServerTest, CapsChunkBodiesAndStreamsLargeManifests) {
  // 9437184 is 9 << 20, exactly kMaxChunkBody, and still fits; one byte more is refused and must
  // leave no file.
  EXPECT_EQ(Call(7, "PUT", "/b/7/chunks/" + ID('c'), std::string(9437184, 'x')).status, 204);
  Reply big = Call(7, "PUT", "/b/7/chunks/" + ID('d'), std::string(9437185, 'x'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, Error("chunk too large"));
  EXPECT_FALSE(Exists(SourceDir(7) + "/chunks/dd/" + ID('d')));
  // A body cut off on the way is no size problem.
  auto fd = testing::DialFrom(base::Context(), "127.0.0.7", http_->Addr());
  ASSERT_TRUE(fd) << fd.error();
  base::UniqueFD conn(*fd);
  // Ten of the announced 100 bytes. Shutting down only the sending side tells the server that no
  // more will come and leaves the other side open for its answer.
  ASSERT_EQ(base::SendAll(conn.Get(), "PUT /b/7/chunks/" + ID('e') +
                                          " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
                                          "only ten b"),
            0);
  ::shutdown(conn.Get(), SHUT_WR);
  std::string answer;
  char buf[4096];
  // Reads until the server closes the connection, as nothing here parses the answer's length.
  for (ssize_t n; (n = ::read(conn.Get(), buf, sizeof(buf))) > 0;) answer.append(buf, n);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(answer, HasSubstr("{\"error\":\"the request did not arrive whole: http: reading "
                                "request body: "));
  EXPECT_FALSE(Exists(SourceDir(7) + "/chunks/ee/" + ID('e')));

  std::string manifest = RandomBytes(3 << 20);
  ASSERT_EQ(Call(7, "PUT", "/b/7/snapshots/" + kName, manifest, {MetaHeader()}).status, 204);
  Reply back = Call(8, "GET", "/b/7/snapshots/" + kName);
  EXPECT_EQ(back.status, 200);
  // Compared as a bool so that a failure does not print 3 MiB of random bytes.
  EXPECT_TRUE(back.body == manifest);
  // No spool file stays behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(SourceDir(7) + "/snapshots")) {
    names.push_back(e.path().filename());
  }
  // The exact set: no refs were sent, so there is no .refs file either.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(kName + ".meta", kName + ".full"));
}

// Chunk bodies go to disk as they arrive and take their names only once
// whole: one that is cut, too large or badly framed leaves neither the
// chunk nor a temporary file, and one sent in parts arrives as sent.
TEST_F(StoreServerTest, StreamedChunkBodyIsWholeOrLeavesNothing) {
  // The whole request from device 7 (written by a thread of its own, as the
  // server may answer before reading it all), then the end of sending; the
  // answer up to the connection's end.
  auto raw = [&](std::string request) {
    auto fd = testing::DialFrom(base::Context(), "127.0.0.7", http_->Addr());
    // The error text takes the answer's place, so the caller's check of the status line fails and
    // shows it.
    if (!fd) return fd.error().Message();
    base::UniqueFD conn(*fd);
    std::thread writer([&] {
      (void)base::SendAll(conn.Get(), request);
      ::shutdown(conn.Get(), SHUT_WR);
    });
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::read(conn.Get(), buf, sizeof(buf))) > 0;) answer.append(buf, n);
    // The writer uses conn and request by reference, so it must end before they go. Destroying a
    // thread that was not joined would also end the whole program.
    writer.join();
    return answer;
  };
  // The framing header comes from the case, so that the announced length and the body sent can
  // disagree.
  auto head = [](char id, std::string_view framing) {
    return "PUT /b/7/chunks/" + ID(id) + " HTTP/1.1\r\nHost: x\r\n" + std::string(framing) +
           "\r\n\r\n";
  };
  // One part of a chunked body: the size in hex, then the data, so "abc" becomes "3\r\nabc\r\n".
  // The closing "0\r\n\r\n" is left to the caller, since one case has to lack it.
  auto chunked = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };
  const std::string part(1 << 20, 'p');
  std::string oversize;
  // With <= the loop also runs at sent = 9 MiB, which gives ten parts of 1 MiB, one more than the
  // cap holds.
  for (size_t sent = 0; sent <= kMaxChunkBody; sent += part.size()) oversize += chunked(part);
  struct Case {
    char id;
    std::string request;
    std::string status_line;
    std::string answer;  // the start of the body
  };
  // In turn: 70000 of 100000 announced bytes; a well-framed body above the cap; a good part
  // without the closing one; and a part size, "zz", that is not hex. Only the second is a question
  // of size and gets 413. Each case has an id of its own, so each looks into a folder that no
  // other case writes to.
  const Case cases[] = {
      {'e', head('e', "Content-Length: 100000") + std::string(70000, 'c'), "HTTP/1.1 400 ",
       "{\"error\":\"the request did not arrive whole: http: reading request body: "},
      {'f', head('f', "Transfer-Encoding: chunked") + oversize + "0\r\n\r\n", "HTTP/1.1 413 ",
       Error("chunk too large")},
      {'7', head('7', "Transfer-Encoding: chunked") + chunked(part), "HTTP/1.1 400 ",
       "{\"error\":\"the request did not arrive whole: "},
      {'8', head('8', "Transfer-Encoding: chunked") + chunked("abc") + "zz\r\n", "HTTP/1.1 400 ",
       "{\"error\":\"the request did not arrive whole: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::string answer = raw(c.request);
    EXPECT_THAT(answer, ::testing::StartsWith(c.status_line));
    // The blank line before the text ties it to the start of the body, not to some header.
    EXPECT_THAT(answer, HasSubstr("\r\n\r\n" + c.answer));
    // Neither the chunk nor its temporary file.
    const std::string folder = SourceDir(7) + "/chunks/" + ID(c.id).substr(0, 2);
    // The folder itself may have been made before the body failed; what counts is that nothing
    // lies in it.
    if (Exists(folder)) {
      EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;
    }
    EXPECT_EQ(Call(8, "GET", "/b/7/chunks/" + ID(c.id)).status, 404);
  }

  std::string whole = RandomBytes(3 << 20);
  std::string body;
  // The 3145728 bytes go out as four parts of 700000 and one of 345728, so the part borders fall
  // on no round offsets.
  for (size_t at = 0; at < whole.size(); at += 700000) body += chunked(whole.substr(at, 700000));
  std::string answer = raw(head('9', "Transfer-Encoding: chunked") + body + "0\r\n\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 204 "));
  Reply back = Call(8, "GET", "/b/7/chunks/" + ID('9'));
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == whole);
}

TEST_F(StoreServerTest, DeletionWaitsForTheLockToRunOut) {
  PutSnapshot(kName, std::nullopt);
  // Stored three days ago.
  std::string meta = SourceDir(7) + "/snapshots/" + kName + ".meta";
  // The server takes the .meta file's modification time as the moment of storing, so setting it
  // back ages the snapshot. It is counted from the system time while the server asks clock_, so
  // the two must lie close together here.
  time_t stored = time(nullptr) - 3 * 86400;
  timespec times[2] = {{stored, 0}, {stored, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);

  server_->SetLock(std::chrono::hours(14 * 24));
  // Three of the 14 days have passed, so the lock ends in eleven. The message gives that day in
  // local time, without a leading zero, hence localtime_r and "%-d".
  time_t until = stored + 14 * 86400;
  struct tm local {};
  ::localtime_r(&until, &local);
  char date[64];
  ::strftime(date, sizeof date, "%-d %B %Y", &local);
  Reply r = Call(7, "DELETE", "/b/7/snapshots/" + kName);
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, Error(std::string("this backup is locked until ") + date +
                          " and cannot be deleted before then"));
  EXPECT_TRUE(Exists(meta));

  // Eleven days later the lock has run out.
  clock_.Advance(std::chrono::hours(11 * 24 + 1));
  // Three days plus eleven and one hour is an hour past the end; the hour absorbs the time the
  // test itself takes.
  EXPECT_EQ(Call(7, "DELETE", "/b/7/snapshots/" + kName).status, 204);
  EXPECT_EQ(Call(7, "GET", "/b/7/snapshots/" + kName).status, 404);

  // Its file carries the real time while clock_ is eleven days ahead, so a 14-day lock would still
  // hold for almost three days. Only the zero lock lets this deletion through.
  PutSnapshot(kOther, std::nullopt);
  server_->SetLock(base::Duration::zero());
  EXPECT_EQ(Call(7, "DELETE", "/b/7/snapshots/" + kOther).status, 204);
}

TEST_F(StoreServerTest, PruneKeepsWhatRefsNameAndWaitsForOldLockedSnapshots) {
  server_->SetLock(std::chrono::hours(14 * 24));
  // Three blobs of five bytes each, "blob1" to "blob3", which the freed counts below add up.
  for (char c : {'1', '2', '3'}) {
    ASSERT_EQ(
        Call(7, "PUT", std::string("/b/7/chunks/") + ID(c), "blob" + std::string(1, c)).status,
        204);
  }
  PutSnapshot(kName, Raw('1'));
  // An empty keep list still keeps every chunk a refs file names.
  Reply r = Call(7, "POST", "/b/7/prune", "");
  EXPECT_EQ(r.status, 200);
  // Chunks 2 and 3 go, two times five bytes; chunk 1 stays because the refs of kName hold it.
  EXPECT_EQ(r.body, "{\"removed\":2,\"freed\":10}\n");
  EXPECT_TRUE(Exists(SourceDir(7) + "/chunks/11/" + ID('1')));

  // A locked snapshot without refs: its chunks are known only from its
  // manifest, so nothing may go until its lock ends.
  ASSERT_EQ(Call(7, "PUT", "/b/7/chunks/" + ID('2'), "blob2").status, 204);
  PutSnapshot(kOther, std::nullopt);
  r = Call(7, "POST", "/b/7/prune", ID('3') + "\n");
  EXPECT_EQ(r.status, 423);
  EXPECT_EQ(r.body, Error("a locked backup made by an earlier version is stored here; clean-up "
                          "waits until its lock ends"));
  // Neither the refs nor the keep list names chunk 2, so it would be gone had the refused prune
  // removed anything.
  EXPECT_TRUE(Exists(SourceDir(7) + "/chunks/22/" + ID('2')));
  EXPECT_EQ(Call(8, "POST", "/b/7/prune", "").status, 403);

  clock_.Advance(std::chrono::hours(15 * 24));
  // Past the 14-day lock the prune runs again. Spaces, "\r" and the empty line around the id must
  // not hide it: chunk 2 stays by the list, chunk 1 by the refs.
  r = Call(7, "POST", "/b/7/prune", "  " + ID('2') + " \r\n\n");
  EXPECT_EQ(r.body, "{\"removed\":0,\"freed\":0}\n");
  // Without the list chunk 2 goes. Chunk 1 stays although the lock of kName has ended too: refs
  // protect chunks for as long as the snapshot is there.
  r = Call(7, "POST", "/b/7/prune", "");
  EXPECT_EQ(r.body, "{\"removed\":1,\"freed\":5}\n");
  EXPECT_TRUE(Exists(SourceDir(7) + "/chunks/11/" + ID('1')));
}

TEST_F(StoreServerTest, PruneKeepsEveryChunkOfAnUnsortedReferenceList) {
  for (char c : {'1', '2', '3', '4'}) {
    ASSERT_EQ(Call(7, "PUT", std::string("/b/7/chunks/") + ID(c), "blob").status, 204);
  }
  // The refs name 3 before 1. A search that took the list for sorted could miss one of them and
  // remove a chunk still in use.
  PutSnapshot(kName, Raw('3') + Raw('1'));
  // The id has no line end, so the last line must count without one. Only chunk 4 is named
  // nowhere, and its four bytes are freed.
  Reply r = Call(7, "POST", "/b/7/prune", ID('2'));
  EXPECT_EQ(r.body, "{\"removed\":1,\"freed\":4}\n");
  for (char c : {'1', '2', '3'}) {
    EXPECT_TRUE(Exists(SourceDir(7) + "/chunks/" + std::string(2, c) + "/" + ID(c))) << c;
  }
}

TEST_F(StoreServerTest, PruneStopsAtAReferenceListItCannotRead) {
  ASSERT_EQ(Call(7, "PUT", "/b/7/chunks/" + ID('1'), "blob1").status, 204);
  PutSnapshot(kName, Raw('1'));
  // The list turns unreadable (a link to itself: ELOOP, as EIO would).
  std::string refs = SourceDir(7) + "/snapshots/" + kName + ".refs";
  ASSERT_EQ(::unlink(refs.c_str()), 0);
  ASSERT_EQ(::symlink(refs.c_str(), refs.c_str()), 0);
  // Both lists would be empty if the unreadable refs counted as naming nothing, and chunk 1 would
  // go. The prune has to fail as a whole instead.
  Reply r = Call(7, "POST", "/b/7/prune", "");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Exists(SourceDir(7) + "/chunks/11/" + ID('1')));
}

TEST_F(StoreServerTest, PruneWhoseClientWentAwayRemovesNothing) {
  ASSERT_EQ(Call(7, "PUT", "/b/7/chunks/" + ID('1'), "blob1").status, 204);
  // An upload in flight holds the source's lock shared; the prune waits,
  // and its client gives up.
  auto found = server_->storeFor(7, "dev 7", false);
  // The upload above made the folder, so it is found without create. The lock is the very object
  // the server's routes get for device 7, so holding it here holds up the prune.
  ASSERT_TRUE(found);
  ASSERT_FALSE(found->store.Sync());  // the chunk under its name, where a prune would see it
  ASSERT_FALSE(found->lock->LockShared(base::Context()));
  // The prune needs the lock alone and cannot have it, so the client's 200 ms run out and no
  // status arrives.
  Reply r = Call(7, "POST", "/b/7/prune", "", {}, std::chrono::milliseconds(200));
  EXPECT_EQ(r.status, 0) << r.body;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  // The waiting prune has to give up before the shared hold is released. Released earlier, the
  // lock could still go to the prune, which with an empty list and no refs would remove the chunk.
  // The ten seconds keep a failure from hanging the test.
  EXPECT_FALSE(found->lock->WaitNoWriters(ctx));
  found->lock->UnlockShared();
  // Stops the server before the disk is checked, so that a prune still at work would not go
  // unnoticed.
  http_->Shutdown(std::chrono::seconds(10));
  EXPECT_TRUE(Exists(SourceDir(7) + "/chunks/11/" + ID('1')));
}

TEST_F(StoreServerTest, SourcesListsEverySubFolderByItsID) {
  // Only the first of the three is a source: "junk" has no "-<id>", and 4294967296 is one more
  // than 32 bits hold.
  ASSERT_FALSE(base::MkdirAll(root_ / "Old name-9"));
  ASSERT_FALSE(base::MkdirAll(root_ / "junk"));
  ASSERT_FALSE(base::MkdirAll(root_ / "huge-4294967296"));
  ASSERT_EQ(Call(7, "POST", "/b/7/missing", "[]").status, 200);
  ASSERT_EQ(Call(8, "POST", "/b/8/missing", "[]").status, 200);
  // A device keeps its first folder whatever it is called now.
  ASSERT_EQ(Call(9, "POST", "/b/9/missing", "[]").status, 200);
  // Device 9 has written under its present name, yet "Old name-9" was found by its id and no
  // second folder was made.
  EXPECT_FALSE(Exists(SourceDir(9)));
  PutSnapshot(kName, std::nullopt);
  PutSnapshot(kOther, std::nullopt);

  Reply r = Call(8, "GET", "/sources");
  EXPECT_EQ(r.status, 200);
  // The order is that of the folder names byte by byte, where "O" comes before "d", so id 9 leads.
  // Sources without snapshots lack both latest fields, as empty ones are left out of the JSON.
  EXPECT_EQ(r.body,
            "[{\"id\":9,\"name\":\"Old name\",\"snapshots\":0},"
            "{\"id\":7,\"name\":\"dev 7\",\"snapshots\":2,\"latest_name\":\"" +
                kOther + "\",\"latest\":\"" + Base64Encode("meta of " + kOther) +
                "\"},{\"id\":8,\"name\":\"dev 8\",\"snapshots\":0}]\n");
  TempDir empty;
  // The root is never made; its absence must read as an empty list and not as an error.
  Server none(empty / "missing", testing::LoopbackDevice);
  auto sources = none.Sources();
  ASSERT_TRUE(sources);
  EXPECT_TRUE(sources->empty());
}

TEST(KeepListReader, ReadsIdsAcrossPiecesAndPassesOverOtherLines) {
  const std::string a = ID('a'), b = ID('b');
  // The same id in capitals, which is hex but not a chunk id, as those are lower-case.
  std::string upper = a;
  for (char& c : upper) c = 'A';
  // One body, cut into the parts it arrives in, with the ids expected from it. The error may come
  // from Add or from Finish.
  struct Case {
    std::vector<std::string> parts;
    std::vector<std::string> ids;  // sorted; none with error
    bool error = false;
  };
  // In turn: white space and an empty line around ids; ids split between parts, with b given twice
  // and the last line unended; three lines that are no chunk ids, among them one of 65 characters;
  // nothing but empty lines; and a line one byte above kMaxKeepLine, too long although it is all
  // spaces.
  for (const Case& c : std::vector<Case>{
           {{"  " + b + " \r\n", "\n" + a}, {a, b}},
           {{b.substr(0, 10), b.substr(10) + "\n" + b + "\n" + a.substr(0, 1), a.substr(1)},
            {a, b}},
           {{"hello\n" + upper + "\n" + a + "x\n" + b}, {b}},
           {{"", "\n\n"}, {}},
           {{std::string(kMaxKeepLine, ' '), " "}, {}, true},
       }) {
    KeepListReader reader;
    base::Error err;
    for (const auto& part : c.parts) {
      // An error ends the list, so later parts are no longer fed.
      if (!err) err = reader.Add(part);
    }
    auto ids = err ? base::Result<std::vector<RawID>>(std::unexpected(err)) : reader.Finish();
    // The cut keeps the 64 KiB line out of the failure message.
    EXPECT_EQ(!ids, c.error) << c.parts.front().substr(0, 80);
    if (!ids) continue;
    std::vector<std::string> got;
    for (const RawID& id : *ids) {
      got.push_back(HexEncode({reinterpret_cast<const char*>(id.data()), id.size()}));
    }
    EXPECT_EQ(got, c.ids) << c.parts.front().substr(0, 80);
  }
}

TEST(KeepListReader, TakesAsManyIdsAsAReferenceListHolds) {
  // One reference list of 256 MiB at 32 bytes an id: 268435456 / 32 = 8388608.
  static_assert(kMaxKeepIDs == 8388608);
  // Distinct ids in no particular order, fed in pieces of about 1 MiB.
  auto feed = [](KeepListReader& reader, uint64_t from, uint64_t to) {
    std::string part, line = std::string(64, '0') + "\n";
    for (uint64_t n = from; n < to; ++n) {
      // Multiplying by an odd number modulo 2^64 maps no two values of n to the same x, so the ids
      // are distinct while their order is scattered.
      uint64_t x = n * 0x9e3779b97f4a7c15;
      // Writes x in hex from the last digit backwards into places 48 to 63; the 48 digits before
      // them stay "0".
      for (int i = 63; i >= 48; --i, x >>= 4) line[i] = "0123456789abcdef"[x & 15];
      part += line;
      // At 65 bytes a line, a piece is handed over after 16132 lines, or 1048580 bytes. The second
      // condition sends the shorter rest.
      if (part.size() >= (1 << 20) || n + 1 == to) {
        if (auto err = reader.Add(part)) return err;
        part.clear();
      }
    }
    return base::Error();
  };
  {
    KeepListReader reader;
    ASSERT_FALSE(feed(reader, 0, kMaxKeepIDs));
    auto ids = reader.Finish();
    ASSERT_TRUE(ids);
    // The full count shows that no id was lost between pieces or merged with another.
    EXPECT_EQ(ids->size(), kMaxKeepIDs);
    EXPECT_TRUE(std::is_sorted(ids->begin(), ids->end()));
  }
  KeepListReader reader;
  ASSERT_FALSE(feed(reader, 0, kMaxKeepIDs));
  // This id differs from all before it, so it fails for being one too many and not as a repeat.
  EXPECT_TRUE(feed(reader, kMaxKeepIDs, kMaxKeepIDs + 1));
}

TEST(StoreServer, OpenLocalUsesTheSameLayout) {
  TempDir root;
  // With create off the call must only look; the folder appears with the next call.
  auto missing = OpenLocal(root.path(), 5, "Ann's laptop", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNotFound));
  auto made = OpenLocal(root.path(), 5, "Ann's laptop", true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->Root(), root / "Anns laptop-5");
  // Each OpenLocal has a Server of its own, so nothing is remembered from the call before: the
  // folder is found on disk by "-5", and the new name plays no part.
  auto again = OpenLocal(root.path(), 5, "renamed", false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Root(), root / "Anns laptop-5");
}

TEST(StoreServer, SanitizeKeepsAFewSafeCharacters) {
  struct Case {
    std::string in, out;
  };
  // "../.." loses its slash and stays as four dots, an ordinary name, while ".." itself is
  // replaced. The letters outside ASCII are several bytes each, all of them dropped, which leaves
  // "Zon". Sixty characters are cut to 48.
  for (const Case& c : std::vector<Case>{
           {"Ann's laptop", "Anns laptop"},
           {"../..", "...."},
           {"..", "device"},
           {".", "device"},
           {"", "device"},
           {"  spaced out  ", "spaced out"},
           {"Zoë/Ünï", "Zon"},
           {"a_b-c.d", "a_b-c.d"},
           {std::string(60, 'x'), std::string(48, 'x')},
       }) {
    EXPECT_EQ(sanitize(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace zarkel::backup
