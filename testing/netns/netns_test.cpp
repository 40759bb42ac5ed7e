/*
 * Exercises the namespace helpers against the real kernel: each test makes its own namespaces,
 * drives them with `ip`, sockets or background programs, and checks what can then be observed.
 * Each begins by skipping itself where namespaces can't be made. There is no teardown code,
 * because cleanup rests on the namespace objects going out of scope, and the first test checks
 * that very behaviour.
 */
#include "testing/netns/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/fd.h"

namespace zarkel::testing {
namespace {

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would end only the helper and the test would run on.
#define SKIP_WITHOUT_NETNS()                                                    \
  do {                                                                          \
    if (auto why = NetnsUnavailableReason(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// The pids `ip netns pids` reports for the namespace.
std::vector<std::string> PidsIn(const Netns& ns) {
  // The output holds one pid per line, so "12\n34\n" gives {"12", "34"}. A command that prints
  // nothing gives an empty list.
  base::Command cmd;
  cmd.argv = {"ip", "netns", "pids", ns.name()};
  auto res = base::SystemRunner().Run(base::Context::Background(), cmd);
  std::vector<std::string> pids;
  std::string line;
  for (char c : res.out) {
    if (c != '\n') {
      line += c;
    } else if (!line.empty()) {
      pids.push_back(std::exchange(line, ""));
    }
  }
  return pids;
}

TEST(Netns, NamesAreUniqueAndTheNamespaceGoesAwayWithItsObject) {
  SKIP_WITHOUT_NETNS();
  std::string first_name;
  {
    // Both get the same label in the same process, so only the counter at the end of the name can
    // tell them apart.
    auto a = Netns::Create("t");
    auto b = Netns::Create("t");
    ASSERT_TRUE(a && b) << (a ? b.error() : a.error());
    EXPECT_NE((*a)->name(), (*b)->name());
    // Copied out, because the paths are checked after the block has destroyed the object.
    first_name = (*a)->name();
    EXPECT_TRUE(std::filesystem::exists("/var/run/netns/" + first_name));
    // Only lo, and it is up.
    auto res = (*a)->Run({"ip", "-o", "link", "show"});
    ASSERT_TRUE(res.ok()) << res.error << res.err;
    EXPECT_NE(res.out.find("lo:"), std::string::npos);
    EXPECT_NE(res.out.find("UP"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("eth0"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + first_name));
  EXPECT_FALSE(std::filesystem::exists("/etc/netns/" + first_name));
}

// A datagram from a to b over the veth pair, for each address family; the
// sockets are made inside the namespaces with Enter.
TEST(Netns, LinkCarriesBothFamiliesBetweenNamespaces) {
  SKIP_WITHOUT_NETNS();
  auto a = Netns::Create("a");
  auto b = Netns::Create("b");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(Link(**a, "va", "10.9.0.1/24", **b, "vb", "10.9.0.2/24"));
  // Without nodad the address stays tentative while the kernel looks for duplicates, and the bind
  // below could fail.
  ASSERT_FALSE((*a)->MustRun({"ip", "addr", "add", "fd00:9::1/64", "dev", "va", "nodad"}));
  ASSERT_FALSE((*b)->MustRun({"ip", "addr", "add", "fd00:9::2/64", "dev", "vb", "nodad"}));

  struct Case {
    int family;
    const char* to;
  };
  for (const Case& c : {Case{AF_INET, "10.9.0.2"}, Case{AF_INET6, "fd00:9::2"}}) {
    SCOPED_TRACE(c.to);
    sockaddr_storage ss{};
    socklen_t len;
    if (c.family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(4000);
      inet_pton(AF_INET, c.to, &sin->sin_addr);
      len = sizeof *sin;
    } else {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(4000);
      inet_pton(AF_INET6, c.to, &sin6->sin6_addr);
      len = sizeof *sin6;
    }
    base::UniqueFD rx, tx;
    // The receiver is bound before anything is sent, since a datagram to an unbound port is
    // discarded and not kept for later.
    ASSERT_FALSE((*b)->Enter([&] {
      rx.Reset(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::bind(rx.Get(), reinterpret_cast<sockaddr*>(&ss), len), 0) << errno;
    }));
    ASSERT_FALSE((*a)->Enter([&] { tx.Reset(::socket(c.family, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }));
    ASSERT_EQ(::sendto(tx.Get(), "hi", 2, 0, reinterpret_cast<sockaddr*>(&ss), len), 2) << errno;
    char buf[8];
    // Turns a lost datagram into a failed assertion after five seconds instead of a recv that
    // blocks for good.
    timeval tv{5, 0};
    ::setsockopt(rx.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::recv(rx.Get(), buf, sizeof buf, 0), 2) << errno;
  }
}

// Stop ends the whole process group, children included, and reports what
// the program printed.
TEST(Netns, StopEndsTheProgramAndItsChildren) {
  SKIP_WITHOUT_NETNS();
  auto ns = Netns::Create("bg");
  ASSERT_TRUE(ns);
  auto bg = (*ns)->Start({"sh", "-c", "echo started; sleep 1000 & wait"});
  ASSERT_TRUE(bg) << bg.error();
  // Until the shell has started its child, there is one process inside.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Two pids are the shell and its sleep. By then "started" has been printed too, as the echo
  // comes before the fork.
  while (PidsIn(**ns).size() < 2 && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(PidsIn(**ns).size(), 2u);
  EXPECT_TRUE((*bg)->Running());

  auto res = (*bg)->Stop();
  // SIGTERM here shows that the grace period was enough and SIGKILL wasn't needed.
  EXPECT_EQ(res.signal, SIGTERM);
  EXPECT_EQ(res.out, "started\n");
  EXPECT_FALSE((*bg)->Running());
  EXPECT_TRUE(PidsIn(**ns).empty());
  EXPECT_EQ((*bg)->Stop().out, "started\n");  // idempotent
}

TEST(Netns, ProgramsSeeTheNamespacesResolvConf) {
  SKIP_WITHOUT_NETNS();
  auto ns = Netns::Create("dns");
  ASSERT_TRUE(ns);
  // The temporary stream closes at the end of this statement, so the file is complete before cat
  // reads it.
  std::ofstream((*ns)->ResolvConfPath()) << "nameserver 10.9.0.53\n";
  auto res = (*ns)->Run({"cat", "/etc/resolv.conf"});
  ASSERT_TRUE(res.ok()) << res.error << res.err;
  EXPECT_EQ(res.out, "nameserver 10.9.0.53\n");
  // `false` prints nothing itself, so its name can be in the message only if MustRun puts the
  // command there.
  auto err = (*ns)->MustRun({"false"});
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("false"), std::string::npos) << err;
}

}  // namespace
}  // namespace zarkel::testing
