// The update command's status lines on a frozen clock.
#include <gtest/gtest.h>

#include "cmd/zarkel/cli.h"

namespace zarkel::cli {
namespace {

// Many cases set more than one field on purpose, so that they check the order of the tests in
// updateText as well as the wording.
TEST(UpdateText, FirstCaseThatApplies) {
  // A fixed time makes the printed age exact however long the test takes.
  const base::Time now = base::Time::Unix(1'800'000'000);
  // Each case copies this status and changes only the fields it needs. The variable shares its
  // name with the namespace, yet "base::" still works below, because a name before "::" is looked
  // up among namespaces and types only.
  client::UpdateStatus base{.Current = "1.2.0"};
  struct Case {
    const char* name;
    client::UpdateStatus s;
    std::string want;
  } cases[] = {
      {"not checked", base, "version 1.2.0; not checked yet\n"},
      {"newest",
       [&] {
         auto s = base;
         // 245 seconds are 4 times 60 plus 5, hence "4m5s ago".
         s.CheckedAt = now.Add(-std::chrono::seconds(245));
         return s;
       }(),
       "version 1.2.0 is the newest (checked 4m5s ago)\n"},
      {"failed", [&] {
         auto s = base;
         // Set together with the error, to show that the failure wins over "is the newest".
         s.CheckedAt = now;
         s.Error = "the update service answered 500";
         return s;
       }(),
       "version 1.2.0; last check failed: the update service answered 500\n"},
      {"available after a failed try", [&] {
         auto s = base;
         s.Latest = "1.3.0";
         s.Available = true;
         // Supported selects the advice to run the install command. The next case leaves it unset
         // and gets the download page.
         s.Supported = true;
         s.Error = "the download did not finish (the server answered 503)";
         return s;
       }(),
       "version 1.3.0 is available (this is 1.2.0); run: zarkel update install\n"
       "last try: the download did not finish (the server answered 503)\n"},
      // Where the service cannot install, the command does not offer to.
      {"available, not installable here", [&] {
         auto s = base;
         s.Latest = "1.3.0";
         s.Available = true;
         return s;
       }(),
       "version 1.3.0 is available (this is 1.2.0); install it from the download page\n"},
      {"downloading", [&] {
         auto s = base;
         s.Latest = "1.3.0";
         s.Available = true;
         s.Downloading = true;
         // 1536 divided by 1024 gives 1.5 KB, and 3 times 1048576 bytes gives 3.0 MB, so the sizes
         // count in steps of 1024.
         s.Downloaded = 1536;
         s.Size = 3 * 1048576;
         s.Note = "The download stopped (no data for 45s after 0.0 MB). Trying again, 2 of 6.";
         return s;
       }(),
       "downloading 1.3.0: 1.5 KB of 3.0 MB\n"
       "The download stopped (no data for 45s after 0.0 MB). Trying again, 2 of 6.\n"},
      {"installing", [&] {
         auto s = base;
         s.Latest = "1.3.0";
         s.Available = true;
         // Available is set too, and must not win over the running installation.
         s.Installing = true;
         return s;
       }(),
       "installing 1.3.0; the service restarts in a moment\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(updateText(c.s, now), c.want) << c.name;
}

}  // namespace
}  // namespace zarkel::cli
