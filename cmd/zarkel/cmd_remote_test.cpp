// What `zarkel remote` prints for the service's remote-desktop status.
#include <gtest/gtest.h>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {
namespace {

// Compares whole texts, so the order of the lines counts as much as their words. The cases reach
// each of the five state lines of remoteText: off, viewers connected, ready, listen error and
// waiting for a sign-in.
TEST(RemoteText, SessionsStateAndGrants) {
  // Starts each expected text, because the loop below gives every case the same Vrin ID.
  const std::string id_line =
      "Vrin ID: 123 456 789 (type it with the PIN on another PC: Remote Desktop > Connect to a PC "
      "outside your network)\n";
  // The outgoing session is paired with remote desktop off. Its line must still appear, while the
  // PIN "123456" and the grant "tv" in the same status must not.
  client::SessionStatus viewing, viewed;
  viewing.Peer = "gamma";
  viewing.Viewer = true;
  viewed.Peer = "office\x1b]0;pwned\x07";  // names from the server reach a terminal
  // The escape sequence here would clear the screen. printable drops the control byte alone, so
  // the harmless rest stays visible: "Bob\x1b[2J" becomes "Bob[2J". The grant named "tv\n"
  // likewise loses its line break and cannot split its line in two.
  viewed.Who = "Bob\x1b[2J";
  // Fields that a case does not name keep the defaults of RemoteStatus. The last case relies on
  // this: it sets no PIN and so gets the line about administrators.
  struct Case {
    std::string name;
    client::RemoteStatus remote;
    std::string want;
  } cases[] = {
      {"off, with an outgoing session",
       {.Enabled = false, .PIN = "123456", .Unattended = {{"k", "tv"}}, .Sessions = {viewing}},
       id_line + "session: viewing gamma\n"
                 "remote desktop: off \u2014 other devices cannot view or control this PC\n"},
      {"viewed now, with grants",
       {.Enabled = true,
        .Ready = true,
        .Active = 2,
        .PIN = "012345",
        .Unattended = {{"k1", "laptop"}, {"k2", "tv\n"}},
        .Sessions = {viewed}},
       id_line + "session: office]0;pwned (Bob[2J) may view this PC\n"
                 "remote desktop: on \u2014 2 viewer(s) connected now\n"
                 "PIN: 012345 (it changes each time a viewer uses it)\n"
                 "unattended access: laptop\n"
                 "unattended access: tv\n"},
      {"ready",
       {.Enabled = true, .Ready = true, .PIN = "000001"},
       id_line + "remote desktop: on \u2014 ready for viewers\n"
                 "PIN: 000001 (it changes each time a viewer uses it)\n"
                 "unattended access: none\n"},
      {"another program holds the viewer port",
       {.Enabled = true,
        .Ready = true,
        .PIN = "000001",
        .ListenError = "cannot listen for viewers on 100.64.0.7:41823: another program holds port "
                       "41823, one of nobody (uid 65534)"},
       id_line + "remote desktop: on \u2014 cannot listen for viewers on 100.64.0.7:41823: another "
                 "program holds port 41823, one of nobody (uid 65534)\n"
                 "PIN: 000001 (it changes each time a viewer uses it)\n"
                 "unattended access: none\n"},
      {"read by a non-administrator, who is not shown the PIN",
       {.Enabled = true, .Ready = false},
       id_line + "remote desktop: on \u2014 waiting for someone to sign in at this PC (the tray "
                 "shares the screen)\n"
                 "PIN: not shown: the PIN and screen sharing need an administrator's account\n"
                 "unattended access: none\n"},
  };
  for (const auto& c : cases) {
    client::Status st;
    st.Node.VrinID = "123 456 789";
    st.Remote = c.remote;
    // The case name goes into the failure message, since the line number is the same for the whole
    // table.
    EXPECT_EQ(remoteText(st), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zarkel::cli
