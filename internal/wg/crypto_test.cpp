// Known answers for the hash compositions (computed independently with
// Python's hashlib.blake2s and hmac) and a handshake between two of our
// own handshake states.
#include "internal/wg/crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/wg/messages.h"
#include "internal/wg/noise.h"

namespace zarkel::wg {
namespace {

std::string HexOf(Bytes b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// The result borrows the characters, so s must refer to storage that outlives it, such as a
// literal.
Bytes Text(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Bytes 0 to 99: long enough for a key prefix beyond the 64-byte HMAC block.
std::array<uint8_t, 100> Counting() {
  std::array<uint8_t, 100> a;
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(i);
  return a;
}

TEST(Crypto, KnownAnswers) {
  InitCrypto();
  const auto bytes = Counting();
  const Bytes key32(bytes.data(), 32), key16(bytes.data(), 16), key100(bytes.data(), 100);
  const Bytes data = Text("zarkel handshake test vector");
  EXPECT_EQ(HexOf(Blake2s({data})),
            "19929498db1d93151e01dd2c7418133f0d59c4fe88ce3f89db63c456cc1a2605");
  // Split input hashes the same as whole.
  EXPECT_EQ(Blake2s({data.first(5), data.subspan(5)}), Blake2s({data}));
  // The MAC is checked with both key lengths the header allows, since the key length is itself an
  // input to keyed BLAKE2s.
  EXPECT_EQ(HexOf(Blake2sMac(key32, data)), "e9eb068a1e334a21538bb2ef3194349a");
  EXPECT_EQ(HexOf(Blake2sMac(key16, data)), "2afd887ad2734ac69f7fa8d21e643d62");
  EXPECT_EQ(HexOf(HmacBlake2s(key32, data)),
            "bc2d2acf03d3091866e1f79263c9349c68ba7e3e5b30758f42cf3d1d4df43d17");
  // 100 bytes exceed the block, so this takes the branch that hashes the key first; the 32-byte
  // key above takes the padding branch.
  EXPECT_EQ(HexOf(HmacBlake2s(key100, data)),
            "963be39c6de201a6bbb730eb5a3d656eed7469c5065524a42bd1274c6e720bc6");
  Key t1, t2, t3;
  Kdf(key32, data, 3, &t1, &t2, &t3);
  EXPECT_EQ(HexOf(t1), "65d89ab082e6ee28e494d874ccb96380e95912ca3e15bc548c803807f9ac6229");
  EXPECT_EQ(HexOf(t2), "7360d400e4a5b003fb7113e000a106ba0f02da642c2bdfafffafa40213de4f89");
  EXPECT_EQ(HexOf(t3), "43917c03ffbd30422a508dbc8a43945eb57e7e5b3eff1fa1f694d4637a54b8ba");
  // Asking for one output leaves the other pointers null and must give the same first key as
  // asking for three.
  Key only1;
  Kdf(key32, data, 1, &only1);
  EXPECT_EQ(only1, t1);
}

// In the expected text, 40000000 6553f10a is 2^62 plus 1700000010, and 075bcd15 is 123456789.
TEST(Crypto, Tai64nIsBigEndianFromTwoToTheSixtyTwo) {
  // 2^62 + 10 + 1700000000 seconds, then 123456789 ns.
  EXPECT_EQ(HexOf(Tai64n(base::Time::Unix(1'700'000'000, 123'456'789))),
            "400000006553f10a075bcd15");
  // Later stamps compare greater byte by byte, also across a second.
  auto a = Tai64n(base::Time::Unix(1'700'000'000, 999'999'999));
  // The last seconds byte goes from 0a to 0b, which must outweigh the nanoseconds falling from
  // 3b9ac9ff to 0.
  auto b = Tai64n(base::Time::Unix(1'700'000'001, 0));
  EXPECT_LT(a, b);
}

TEST(Crypto, SealOpenInPlaceAndTamper) {
  InitCrypto();
  Key key = NewPrivate();
  // 80 bytes: the plaintext and room behind it for the tag, because sealing in place makes the
  // message 16 bytes longer.
  std::array<uint8_t, 64 + kTagSize> buf{};
  std::memcpy(buf.data(), "sixty-four bytes of plaintext, sealed where they lie, and back..", 64);
  auto plain = buf;
  Seal(buf.data(), key, 7, Bytes(buf.data(), 64), {});
  EXPECT_NE(std::memcmp(buf.data(), plain.data(), 64), 0);
  // Each failing Open works in place and may destroy the buffer, so every case that depends on the
  // contents starts again from this copy.
  auto sealed = buf;
  ASSERT_TRUE(Open(buf.data(), key, 7, buf, {}));
  EXPECT_EQ(std::memcmp(buf.data(), plain.data(), 64), 0);
  // Wrong counter, flipped bit, short input.
  buf = sealed;
  EXPECT_FALSE(Open(buf.data(), key, 8, buf, {}));
  buf = sealed;
  buf[3] ^= 1;
  EXPECT_FALSE(Open(buf.data(), key, 7, buf, {}));
  // One byte less than a tag must be refused by length alone, so the buffer need not be restored
  // first.
  EXPECT_FALSE(Open(buf.data(), key, 7, Bytes(buf.data(), kTagSize - 1), {}));
}

// A forged message leaves nothing of what it decrypts to behind.
TEST(Crypto, FailedOpenLeavesZeros) {
  InitCrypto();
  Key key = NewPrivate();
  std::vector<uint8_t> buf(300 + kTagSize, 0x5a);
  Seal(buf.data(), key, 1, Bytes(buf.data(), 300), {});
  // The last byte belongs to the tag, so the ciphertext is intact and would decrypt to the real
  // plaintext if the tag were ignored.
  buf.back() ^= 1;
  EXPECT_FALSE(Open(buf.data(), key, 1, buf, {}));
  EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 300, [](uint8_t b) { return b == 0; }));
}

// One end of a handshake: its own key pair and its view of the other end.
struct Side {
  Identity id;
  Handshake hs;
};

// Both ends get the same static-static secret, since X25519 gives the same result from either
// private key. A failed ASSERT here returns only from this helper, not from the test that called
// it.
void Configure(Side& self, const Side& other, const Key& psk) {
  self.hs.remote_static = other.id.public_key;
  self.hs.preshared_key = psk;
  ASSERT_TRUE(DH(self.hs.precomputed_static_static, self.id.private_key, other.id.public_key));
}

Side NewSide() {
  Side s;
  s.id.private_key = NewPrivate();
  s.id.public_key = PublicFromPrivate(s.id.private_key);
  s.id.set = true;
  return s;
}

// Runs the whole exchange in order, once without and once with a preshared key: initiation,
// response, then the session keys of both ends. The replayed and tampered messages are tried in
// the middle of it, so they must not spoil the genuine handshake.
TEST(Noise, HandshakeYieldsMirroredKeysAndRejectsReplayAndTamper) {
  InitCrypto();
  for (bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk);
    Key psk{};
    if (with_psk) psk = NewPrivate();
    Side i = NewSide(), r = NewSide();
    Configure(i, r, psk);
    Configure(r, i, psk);
    const auto now = base::Time::Unix(1'700'000'000);
    const auto mono = base::MonoTime(std::chrono::hours(1));

    uint8_t init[initiation::kSize] = {};
    // 11 is the initiator's index; the responder has to echo it in the receiver field of its
    // response, checked below.
    ASSERT_TRUE(CreateInitiation(i.hs, i.id, now, 11, init));
    EXPECT_EQ(init[0], kMessageInitiation);
    EXPECT_EQ(Load32(init + initiation::kSender), 11u);

    auto reader = ReadInitiation(r.id, init);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->initiator, i.id.public_key);
    ASSERT_TRUE(ConsumeInitiation(r.hs, *reader, init, mono));
    // The same initiation again is a replay, even much later.
    auto again = ReadInitiation(r.id, init);
    // Reading the replay succeeds, as ReadInitiation is given only the identity and the message.
    // It is ConsumeInitiation, which has the handshake state, that must refuse it.
    ASSERT_TRUE(again);
    EXPECT_FALSE(ConsumeInitiation(r.hs, *again, init, mono + std::chrono::seconds(10)));

    uint8_t resp[response::kSize] = {};
    auto rkeys = CreateResponse(r.hs, 22, resp);
    ASSERT_TRUE(rkeys);
    EXPECT_EQ(Load32(resp + response::kReceiver), 11u);

    uint8_t bad[response::kSize];
    std::memcpy(bad, resp, sizeof(bad));
    // The damaged response is consumed before the genuine one, which shows that a rejected
    // response leaves the initiator's state usable.
    bad[response::kEmpty] ^= 0x80;
    EXPECT_FALSE(ConsumeResponse(i.hs, i.id, bad));
    auto ikeys = ConsumeResponse(i.hs, i.id, resp);
    ASSERT_TRUE(ikeys);
    EXPECT_EQ(i.hs.remote_index, 22u);
    // What one end sends with, the other receives with; the two directions must not share a key.
    EXPECT_EQ(ikeys->send, rkeys->receive);
    EXPECT_EQ(ikeys->receive, rkeys->send);
    EXPECT_NE(ikeys->send, ikeys->receive);
  }
}

// Each side draws its own preshared key. The initiation is still accepted and the responder still
// derives keys; the mismatch shows only when the initiator consumes the response.
TEST(Noise, MismatchedPresharedKeyFails) {
  InitCrypto();
  Side i = NewSide(), r = NewSide();
  Configure(i, r, NewPrivate());
  Configure(r, i, NewPrivate());
  uint8_t init[initiation::kSize] = {};
  ASSERT_TRUE(CreateInitiation(i.hs, i.id, base::Time::Unix(1), 1, init));
  auto reader = ReadInitiation(r.id, init);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(ConsumeInitiation(r.hs, *reader, init, base::MonoTime(std::chrono::hours(1))));
  uint8_t resp[response::kSize] = {};
  ASSERT_TRUE(CreateResponse(r.hs, 2, resp));
  EXPECT_FALSE(ConsumeResponse(i.hs, i.id, resp));
}

}  // namespace
}  // namespace zarkel::wg
