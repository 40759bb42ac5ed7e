/*
 * Checks the message code against hand-written bytes, in-memory streams and, for SocketStream, a
 * real socket pair. Most tests encode a value, push it through Writer into a recording or counting
 * writer, or feed bytes to Read through a reader that controls how they are split and how the
 * stream ends. The limits are tried at the last accepted value and the first refused one. Errors
 * are compared with base::Is, and by text where the wording is part of the contract.
 */
#include "internal/remote/protocol.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <thread>
#include <vector>

#include "internal/base/fd.h"

namespace zarkel::remote {
namespace {

// Gives an empty error for a success, so a case that wrongly succeeds fails its base::Is check
// instead of asking a result that holds a value for its error.
template <class T>
base::Error ErrOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}

// Takes ints so that values such as 0xff and characters such as 'P' can share one list; braces
// would reject 0xff as narrowing where char is signed.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Hands out its bytes at most `chunk` at a time, then the end of the stream
// or a given error.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX, base::Error end = {})
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The given error appears only once all data has been handed out. Without one, n below comes
    // to 0, which is how a reader signals the end of the stream.
    if (pos_ == data_.size() && end_) return std::unexpected(end_);
    // Bounded by the caller's room, by what is left and by the chunk size, so the copy stays
    // inside both buffers.
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Bytes not yet taken, which shows how far a read went before it returned.
  size_t left() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t chunk_;
  base::Error end_;
  size_t pos_ = 0;
};

// Keeps every write apart so tests can see how a message was cut.
class RecordingWriter final : public ByteWriter {
 public:
  // One entry per call, with the bytes copied, since the view is only good during the call.
  base::Error Write(std::string_view data) override {
    writes.emplace_back(data);
    return {};
  }
  std::string All() const {
    std::string s;
    for (const auto& w : writes) s += w;
    return s;
  }
  std::vector<std::string> writes;
};

// Counts bytes without keeping them (for payloads of 160 MiB).
class CountingWriter final : public ByteWriter {
 public:
  base::Error Write(std::string_view data) override {
    bytes += data.size();
    return {};
  }
  size_t bytes = 0;
};

// The expected bytes are spelled out rather than checked through the decoders, so a mistake made
// alike in both directions would still show. For example, 1920 is 0x0780 and must appear as 0x80,
// 7.
TEST(Encode, EveryPayloadLayout) {
  // The four bytes of raw all differ, so a wrong byte order cannot go unnoticed.
  Frame frame{{{1, 2, 3, 4}, {64, 0, 16, 8}}, 0x01020304, "zz"};
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  } cases[] = {
      {"hello", Encode(Hello{1920, 1080, "PC"}),
       Bytes({0x80, 7, 0, 0, 0x38, 4, 0, 0, 2, 0, 'P', 'C'})},
      {"frame", Encode(frame),
       Bytes({2, 0, 1, 0, 0, 0, 2,  0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 64,  0,
              0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 8, 0, 0, 0, 4, 3, 2, 1, 'z', 'z'})},
      {"frame without rects", Encode(Frame{}), Bytes({0, 0, 0, 0, 0, 0})},
      {"cursor", Encode(Cursor{-5, 10, true}), Bytes({0xfb, 0xff, 0xff, 0xff, 10, 0, 0, 0, 1})},
      {"hidden cursor", Encode(Cursor{0, 0, false}), Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"text", Encode("bye"), Bytes({3, 0, 'b', 'y', 'e'})},
      {"empty text", Encode(""), Bytes({0, 0})},
      {"mouse", Encode(Mouse{-1, 300, 5, 120, -240}),
       Bytes({0xff, 0xff, 0xff, 0xff, 0x2c, 1, 0, 0, 5, 120, 0, 0x10, 0xff})},
      {"key down", Encode(Key{"KeyA", true}), Bytes({4, 0, 'K', 'e', 'y', 'A', 1})},
      {"key up", Encode(Key{"", false}), Bytes({0, 0, 0})},
      {"view size", Encode(ViewSize{2560, 1440}), Bytes({0, 10, 0, 0, 0xa0, 5, 0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Encode, TextsAreCutAt65535Bytes) {
  std::string long_text(70000, 'x');
  // Marks the last byte that is kept and the first that is dropped, so a cut that is off by one
  // changes the result.
  long_text[65534] = 'a';
  long_text[65535] = 'b';
  std::string cut = long_text.substr(0, 65535);

  std::string text = Encode(long_text);
  EXPECT_EQ(text, Bytes({0xff, 0xff}) + cut);
  EXPECT_EQ(*DecodeText(text), cut);

  std::string hello = Encode(Hello{1, 2, long_text});
  // Two u32 sizes, the u16 length and the cut name.
  EXPECT_EQ(hello.size(), 8 + 2 + 65535u);
  EXPECT_EQ(hello.substr(8), text);

  // The pressed byte sits right behind the code, so it is found only if the length written matches
  // the bytes that were kept.
  auto key = DecodeKey(Encode(Key{long_text, true}));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->code, cut);
  EXPECT_TRUE(key->down);
}

TEST(Decode, RoundTripsAndTrailingBytes) {
  // A negative position, one that needs the top byte, and both ends of the int16 range for the
  // scroll fields.
  Mouse m{-7, 1 << 30, 7, -32768, 32767};
  EXPECT_EQ(*DecodeMouse(Encode(m)), m);
  EXPECT_EQ(*DecodeMouse(Encode(m) + "X"), m);  // 14 bytes: the last is ignored
  EXPECT_EQ(*DecodeKey(Encode(Key{"Enter", true}) + "XY"), (Key{"Enter", true}));
  EXPECT_EQ(*DecodeViewSize(Encode(ViewSize{0, 0})), (ViewSize{0, 0}));
  EXPECT_EQ(*DecodeViewSize(Encode(ViewSize{4096, 2160}) + "!"), (ViewSize{4096, 2160}));
  EXPECT_EQ(*DecodeText(Encode("notice") + "more"), "notice");
  // Only 1 means pressed.
  EXPECT_FALSE(DecodeKey(Bytes({1, 0, 'A', 2}))->down);
  EXPECT_FALSE(DecodeKey(Bytes({1, 0, 'A', 0}))->down);
}

// Covers both checks in the decoders: payloads too short to hold the length itself, and payloads
// that end before what the length promises. The key {2, 0, 'F', '1'} has its whole code and lacks
// only the state byte.
TEST(Decode, ShortPayloads) {
  std::string mouse = Encode(Mouse{1, 2, 3, 4, 5});
  struct Case {
    const char* what;
    base::Error err;
  } cases[] = {
      {"mouse of 12 bytes", ErrOf(DecodeMouse(mouse.substr(0, 12)))},
      {"empty mouse", ErrOf(DecodeMouse(""))},
      {"key ending after its code", ErrOf(DecodeKey(Bytes({2, 0, 'F', '1'})))},
      {"key cut inside its code", ErrOf(DecodeKey(Bytes({4, 0, 'K'})))},
      {"key of one byte", ErrOf(DecodeKey(Bytes({0})))},
      {"view size of 7 bytes", ErrOf(DecodeViewSize(Bytes({1, 0, 0, 0, 1, 0, 0})))},
      {"text of one byte", ErrOf(DecodeText(Bytes({0})))},
      {"text cut short", ErrOf(DecodeText(Bytes({5, 0, 'a', 'b'})))},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(base::Is(c.err, ErrShortMessage)) << c.what << ": " << c.err;
    EXPECT_EQ(c.err.Message(), "remote: short message") << c.what;
  }
}

TEST(Writer, HeaderThenPayloadAsTwoWrites) {
  RecordingWriter out;
  Writer w(out);
  // Write returns an error that is true when set, so ASSERT_FALSE means the write succeeded.
  ASSERT_FALSE(w.Write(kPing));
  // With an empty payload the header is the only write.
  EXPECT_EQ(out.writes, std::vector<std::string>{Bytes({5, 0, 0, 0, 0})});

  out.writes.clear();
  ASSERT_FALSE(w.Write(kHello, Encode(Hello{1920, 1080, "PC"})));
  ASSERT_EQ(out.writes.size(), 2u);
  // The length 12 is 4 + 4 for the size, 2 for the text length and 2 for "PC".
  EXPECT_EQ(out.writes[0], Bytes({1, 12, 0, 0, 0}));
  EXPECT_EQ(out.writes[1], Encode(Hello{1920, 1080, "PC"}));
}

TEST(Writer, RefusesPayloadsOverTheLimitAndStaysUsable) {
  // Untouched anonymous pages: 160 MiB that cost nothing to make.
  void* mem = ::mmap(nullptr, kMaxPayload + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  std::string_view big(static_cast<const char*>(mem), kMaxPayload + 1);
  CountingWriter out;
  Writer w(out);
  // Exactly kMaxPayload is still accepted. The writer passes the view on and CountingWriter looks
  // only at its size, so the pages are never read.
  ASSERT_FALSE(w.Write(kFrame, big.substr(0, kMaxPayload)));
  EXPECT_EQ(out.bytes, kHeaderSize + kMaxPayload);

  out.bytes = 0;
  base::Error err = w.Write(kFrame, big);
  EXPECT_TRUE(base::Is(err, ErrTooLarge));
  EXPECT_EQ(err.Message(), "remote: message too large");
  // Not even the header went out, so the stream is still in step and the next message can follow.
  EXPECT_EQ(out.bytes, 0u);
  EXPECT_FALSE(w.Write(kPong));
  EXPECT_EQ(out.bytes, kHeaderSize);
  ::munmap(mem, kMaxPayload + 1);
}

TEST(Writer, KeepsMessagesWholeAcrossThreads) {
  RecordingWriter out;
  Writer w(out);
  constexpr int kThreads = 4, kEach = 200;
  {
    // The threads are joined when this block ends, so everything is written before out.All() runs.
    // RecordingWriter has no lock of its own and relies on the one in Writer.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kEach; ++i) {
          // Thread t sends 10 + t copies of the letter 'a' + t, so thread 2 sends twelve times
          // 'c'. Length and letter both name the sender, and a mix of two messages matches
          // neither.
          ASSERT_FALSE(w.Write(kNotice, Encode(std::string(10 + t, static_cast<char>('a' + t)))));
        }
      });
    }
  }
  StringReader in(out.All());
  int count[kThreads] = {};
  for (int i = 0; i < kThreads * kEach; ++i) {
    auto m = Read(in);
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->type, kNotice);
    auto text = DecodeText(m->payload);
    ASSERT_TRUE(text);
    // Recovers the sender from the first letter, then the whole text is compared with what that
    // thread sends.
    int t = (*text)[0] - 'a';
    ASSERT_EQ(*text, std::string(10 + t, static_cast<char>('a' + t)));
    ++count[t];
  }
  // The order between threads is free; only the number of messages from each is fixed.
  for (int c : count) EXPECT_EQ(c, kEach);
  EXPECT_EQ(in.left(), 0u);
}

TEST(Read, ReassemblesMessagesFromAnyCut) {
  RecordingWriter out;
  Writer w(out);
  ASSERT_FALSE(w.Write(kHello, Encode(Hello{3, 4, "name"})));
  ASSERT_FALSE(w.Write(kPing));
  ASSERT_FALSE(w.Write(kKey, Encode(Key{"Space", false})));
  // With 1 or 3 bytes at a time even the 5-byte header arrives in pieces; with 7 it fits one read,
  // but the 14-byte hello payload needs two.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, SIZE_MAX}) {
    StringReader in(out.All(), chunk);
    auto a = Read(in);
    auto b = Read(in);
    auto c = Read(in);
    ASSERT_TRUE(a && b && c) << chunk;
    EXPECT_EQ(a->type, kHello);
    EXPECT_EQ(a->payload, Encode(Hello{3, 4, "name"}));
    EXPECT_EQ(b->type, kPing);
    EXPECT_EQ(b->payload, "");
    EXPECT_EQ(c->type, kKey);
    EXPECT_EQ(*DecodeKey(c->payload), (Key{"Space", false}));
    // The stream ends between messages here, so this is a plain end and not a cut message.
    EXPECT_TRUE(base::Is(ErrOf(Read(in)), ErrEOF));
  }
}

TEST(Read, LimitIsCheckedBeforeThePayload) {
  std::string payload(4097, 'p');
  // The length bytes 0, 0x10, 0, 0 are 4096, exactly the limit.
  std::string at_limit = Bytes({7, 0, 0x10, 0, 0}) + payload.substr(0, 4096);
  StringReader exact(at_limit);
  auto ok = ReadLimit(exact, 4096);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->payload.size(), 4096u);

  StringReader over(Bytes({7, 1, 0x10, 0, 0}) + payload);
  auto err = ErrOf(ReadLimit(over, 4096));
  EXPECT_EQ(err.Message(), "remote: message of 4097 bytes is too large");
  EXPECT_TRUE(base::Is(err, ErrTooLarge));
  EXPECT_EQ(over.left(), 4097u);  // the header is gone, the payload untouched

  // A hostile length is refused, not allocated.
  StringReader huge(Bytes({2, 0xff, 0xff, 0xff, 0xff}));
  // The length must also be read as unsigned to give this number. No payload follows, so the
  // refusal rests on the header alone.
  EXPECT_EQ(ErrOf(Read(huge)).Message(), "remote: message of 4294967295 bytes is too large");
}

// A length within the limit is not taken on trust either: a peer that
// declares 160 MiB and sends a few bytes makes this side hold a few bytes,
// not the declared length. The reader sees how much room each read offers.
TEST(Read, PayloadGrowsWithWhatArrives) {
  // Passes reads on to a StringReader and remembers the largest buffer it was offered, which
  // stands for how far the payload had been grown ahead of the data.
  class Offered final : public ByteReader {
   public:
    explicit Offered(std::string data) : in_(std::move(data)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      largest = std::max(largest, buf.size());
      return in_.Read(buf);
    }
    size_t largest = 0;

   private:
    StringReader in_;
  };
  // 0x0a000000 equals kMaxPayload, so the limit check lets it pass and only reading in chunks
  // keeps the buffer small.
  Offered declared(Bytes({2, 0, 0, 0, 0x0a}) + "abc");  // 160 MiB declared
  EXPECT_TRUE(base::Is(ErrOf(Read(declared)), ErrUnexpectedEOF));
  EXPECT_LE(declared.largest, size_t{1} << 20);

  // Three full chunks of 1 MiB, or 0x300000 bytes, so the loop has to append each chunk behind the
  // previous one.
  std::string big(3 << 20, 'x');
  Offered whole(Bytes({2, 0, 0, 0x30, 0}) + big);
  auto m = Read(whole);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->payload, big);
}

TEST(Read, EndsOfStream) {
  // A stream error in the middle of a header must come back as it is, not as an unexpected end.
  const base::Error reset = base::Errno("read", "127.0.0.1:1", ECONNRESET);
  struct Case {
    const char* what;
    std::string data;
    base::Error end;
    base::Error want;
  } cases[] = {
      {"nothing", "", {}, ErrEOF},
      {"three header bytes", Bytes({1, 12, 0}), {}, ErrUnexpectedEOF},
      {"a whole header, no payload", Bytes({1, 12, 0, 0, 0}), {}, ErrUnexpectedEOF},
      {"half a payload", Bytes({9, 4, 0, 0, 0, 2, 0}), {}, ErrUnexpectedEOF},
      {"a stream error", Bytes({9, 4, 0}), reset, reset},
  };
  for (const auto& c : cases) {
    // Two bytes at a time, so the three header bytes take two reads and the end is met after a
    // partial header.
    StringReader in(c.data, 2, c.end);
    auto err = ErrOf(Read(in));
    EXPECT_TRUE(base::Is(err, c.want)) << c.what << ": " << err;
  }
  EXPECT_EQ(ErrEOF.Message(), "EOF");
  EXPECT_EQ(ErrUnexpectedEOF.Message(), "unexpected EOF");
}

TEST(SocketStream, CompletesLongWritesAndNeverRaisesSIGPIPE) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFD a(sv[0]), b(sv[1]);
  // A small send buffer makes it certain that one send cannot take all the data.
  int small = 4096;
  ::setsockopt(a.Get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);

  // Far more than the socket buffer: the write must be finished in pieces.
  std::string big(4 << 20, '\0');
  // The pattern repeats every 256 bytes, so most lost, doubled or swapped pieces would break the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::string got;
  // Drains the other end while the main thread writes. On a single thread the write would block
  // for good once the buffers were full.
  std::jthread reader([&] {
    SocketStream in(b.Get());
    uint8_t buf[1000];
    while (got.size() < big.size()) {
      auto n = in.Read(buf);
      if (!n || *n == 0) return;
      got.append(reinterpret_cast<char*>(buf), *n);
    }
  });
  SocketStream out(a.Get());
  ASSERT_FALSE(out.Write(big));
  // got belongs to the reader until it is joined; only then may this thread look at it.
  reader.join();
  // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 4 MiB.
  EXPECT_TRUE(got == big);

  // The peer is gone: an error value, and the process lives on.
  b.Reset();
  // With the other end closed the kernel answers EPIPE, and by default would also raise SIGPIPE,
  // which ends the process. Reaching the next line shows that no such signal was delivered.
  base::Error err = out.Write("after");
  EXPECT_EQ(base::ErrnoOf(err), EPIPE) << err;
}

}  // namespace
}  // namespace zarkel::remote
