#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/backup/restore.h"

namespace zarkel::backup {
namespace {

TEST(DestMapper, PlacesPathsBelowTheDestination) {
  struct Case {
    std::vector<std::string> paths;
    std::string dest;
    std::string path;
    std::string want;  // "" for ErrUnsafePath
  };
  for (const Case& c : std::vector<Case>{
           // One folder: restored by its name inside Dest.
           {{"/Users/ann/Documents"}, "/r", "/Users/ann/Documents/a/b.txt", "/r/Documents/a/b.txt"},
           // One file: directly inside Dest.
           {{"/Users/ann/x.txt"}, "/r", "/Users/ann/x.txt", "/r/x.txt"},
           // Several: below their common folder, matched ignoring case.
           {{"/Users/ann/Documents", "/users/ann/Pictures/p.jpg"},
            "/r",
            "/Users/ann/Pictures/p.jpg",
            "/r/Pictures/p.jpg"},
           {{"/Users/ann/Documents", "/Users/bob/x"}, "/r", "/Users/bob/x", "/r/bob/x"},
           // Nothing chosen: the whole path below Dest.
           {{}, "/r", "/Users/ann/x", "/r/Users/ann/x"},
           {{}, "/r", "C:\\Users\\ann\\x.txt", "/r/C/Users/ann/x.txt"},
           {{"D:\\Data"}, "/r", "D:\\Data\\y\\z.txt", "/r/Data/y/z.txt"},
           // No Dest: the original place.
           {{}, "", "/Users/ann/x", "/Users/ann/x"},
           // Paths that would step out, or cannot name a place here.
           {{}, "/r", "/Users/../../etc/passwd", ""},
           {{"/Users/ann"}, "/r", "/Users/ann/../../etc/passwd", ""},
           {{}, "/r", "/Users/./ann", ""},
           {{}, "/r", "C:\\Users\\..\\..\\x", ""},
           {{}, "/r", std::string("/Users/a\0b", 10), ""},
           {{}, "", "/Users/ann/../../etc/passwd", ""},
           {{}, "", "C:\\Users\\x", ""},
       }) {
    DestMapper m(c.paths, c.dest);
    auto t = m.Map(c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(t) << c.path << " -> " << t->Path;
      EXPECT_TRUE(base::Is(t.error(), ErrUnsafePath)) << t.error();
      continue;
    }
    ASSERT_TRUE(t) << c.path << ": " << t.error();
    EXPECT_EQ(t->Path, c.want) << c.path;
  }
  EXPECT_EQ(DestMapper({"/Users/ann/Documents", "/Users/ann/Pictures/p.jpg"}, "/r").BaseFolder(),
            "/Users/ann");
  EXPECT_EQ(DestMapper({"/a/x", "D:\\y"}, "/r").BaseFolder(), "");
}

}  // namespace
}  // namespace zarkel::backup
