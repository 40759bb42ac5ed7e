// The public server's and the via device's lines as the exit, via and
// status commands print them.
#include <gtest/gtest.h>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {
namespace {

using namespace std::chrono_literals;

// Every age in the expected lines is counted back from this fixed moment, so the texts don't
// depend on when the tests run.
const base::Time kNow = base::Time::Unix(1741352700);

TEST(ExitLine, EveryState) {
  // The common start of all rows: a location and an endpoint, but no state flag set, which by
  // itself reads as waiting for the network.
  client::ExitStatus base;
  base.Location = {12, "DE", "Berlin"};
  base.Endpoint = "192.0.2.7:51820";
  struct Case {
    const char* name;
    std::function<void(client::ExitStatus&)> change;
    std::string want;
  } cases[] = {
      {"waiting", [](auto&) {},
       "public server: Berlin, Germany (id 12) \u2014 waiting for the network to connect"},
      {"connecting", [](auto& x) { x.Running = true; },
       "public server: Berlin, Germany (id 12) \u2014 connecting via 192.0.2.7:51820"},
      {"connected",
       [](auto& x) {
         x.Running = x.Connected = true;
         // 65.7 seconds read as "1m5s": the fraction is dropped, not rounded up. Seconds are kept
         // here, unlike in the backup line, where 90 seconds show as "1m0s".
         x.LastHandshake = kNow.Add(-65700ms);
         // 1536 / 1024 gives "1.5 KB", while the 100 bytes sent stay below one KB and print as
         // "100 B".
         x.RxBytes = 1536;
         x.TxBytes = 100;
       },
       "public server: Berlin, Germany (id 12) \u2014 connected via 192.0.2.7:51820, handshake "
       "1m5s ago, rx 1.5 KB tx 100 B"},
      {"error wins", [](auto& x) { x.Running = x.Connected = true, x.Error = "no route"; },
       "public server: Berlin, Germany (id 12) \u2014 not connected: no route"},
      {"unknown country, control characters",
       [](auto& x) {
         // A country code with no known name is shown as it is. The escape byte and the line break
         // go, and the harmless "[2J" remains.
         x.Location = {3, "QQ", "Ber\x1b[2Jlin\r\n"};
         x.Error = "down\x07\xc2\x9b";
       },
       "public server: Ber[2Jlin, QQ (id 3) \u2014 not connected: down"},
  };
  client::Status st;
  EXPECT_EQ(exitLine(st, kNow), "public server: off (normal internet connection)");
  for (const auto& c : cases) {
    // Assigning the base again undoes the row before, so flags and errors don't add up from row to
    // row.
    st.Exit = base;
    c.change(*st.Exit);
    EXPECT_EQ(exitLine(st, kNow), c.want) << c.name;
  }
}

TEST(ViaLine, EveryState) {
  // Starts with a name and an address only. The address appears once Active is set; the "chosen"
  // line shows the name alone.
  client::ViaStatus base;
  base.Device.Name = "office";
  base.Device.IP = "100.64.0.9";
  struct Case {
    const char* name;
    std::function<void(client::ViaStatus&)> change;
    std::string want;
  } cases[] = {
      {"chosen", [](auto&) {}, "network: office chosen \u2014 waiting for the network to connect"},
      {"active", [](auto& v) { v.Active = true; },
       "network: using office (100.64.0.9) \u2014 waiting for a handshake"},
      {"connected",
       [](auto& v) {
         v.Active = v.Connected = true;
         // 3723 seconds are 3600 + 120 + 3, hence "1h2m3s". Since gives the length of the
         // connection and LastHandshake the separate "7s ago", so mixing up the two would show.
         v.Since = kNow.Add(-3723s);
         v.LastHandshake = kNow.Add(-7s);
         // Received bytes are the download and sent bytes the upload: 5 << 20 gives "5.0 MB" and
         // 2048 gives "2.0 KB".
         v.RxBytes = 5 << 20;
         v.TxBytes = 2048;
       },
       "network: using office (100.64.0.9) \u2014 connected for 1h2m3s, downloaded 5.0 MB, "
       "uploaded 2.0 KB, handshake 7s ago"},
      {"error", [](auto& v) { v.Active = true, v.Error = "office is not answering"; },
       "network: office \u2014 not in use: office is not answering"},
      {"control characters", [](auto& v) { v.Device.Name = "off\tice\x7f"; },
       "network: office chosen \u2014 waiting for the network to connect"},
  };
  client::Status st;
  EXPECT_EQ(viaLine(st, kNow), "network: this PC's own internet connection");
  for (const auto& c : cases) {
    st.Via = base;
    c.change(*st.Via);
    EXPECT_EQ(viaLine(st, kNow), c.want) << c.name;
  }
}

TEST(StatusOutput, PublicServerAndViaLinesComeBeforeTheInternetAddress) {
  client::Status st;
  st.State = "connected";
  st.LastError = "poll failed";
  st.InternetIP = "198.51.100.4";
  st.Exit = client::ExitStatus{.Location = {12, "DE", "Berlin"}};
  st.Via = client::ViaStatus{};
  st.Via->Device.Name = "office";
  std::string text = statusText(st, kNow, "");
  // One search for the joined lines checks their order and also that nothing stands between them,
  // from the last error down to the internet address.
  EXPECT_NE(text.find("last error: poll failed\n"
                      "public server: Berlin, Germany (id 12) \u2014 waiting for the network to "
                      "connect\n"
                      "network: office chosen \u2014 waiting for the network to connect\n"
                      "internet address: 198.51.100.4\n"),
            std::string::npos)
      << text;
  // With neither chosen, the status leaves both lines out. It doesn't print the "off" and "own
  // internet connection" texts that exitLine and viaLine give for the same state.
  st.Exit.reset();
  st.Via.reset();
  text = statusText(st, kNow, "");
  EXPECT_EQ(text.find("public server:"), std::string::npos);
  EXPECT_EQ(text.find("network:"), std::string::npos);
}

}  // namespace
}  // namespace zarkel::cli
