// The search for the process that serves an image's mount, over process tables written as
// /proc shows them: which holder is taken, on a kernel that names the connection of a
// /dev/fuse descriptor and on one that does not, and what the time limit does. Which folder
// that APPDIR names is an image unpacked, and for how long; the path of a file held open
// after it moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <functional>
#include <optional>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"
#include "platform/image_check.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace std::chrono_literals;

namespace {

// A process as the table shows it: its parent, its descriptors (link target and fdinfo)
// and its mount table.
struct Process {
  int pid;
  int parent;
  std::vector<std::pair<std::string, std::string>> descriptors;  // target, fdinfo
  std::string mounts = "7 1 8:1 / / rw - ext4 /dev/sda1 rw\n20 7 8:2 / /home rw - ext4 /dev/sda2 rw\n";
};

void write_table(const fs::path& root, int self, const std::vector<Process>& processes) {
  fs::create_directories(root);
  fs::create_symlink(std::to_string(self), root / "self");
  for (const auto& p : processes) {
    const fs::path at = root / std::to_string(p.pid);
    fs::create_directories(at / "fd");
    fs::create_directories(at / "fdinfo");
    test::write_text(at / "stat", std::to_string(p.pid) + " (a (b) c) S " + std::to_string(p.parent) + " 1 1 0\n");
    test::write_text(at / "mountinfo", p.mounts);
    for (std::size_t i = 0; i < p.descriptors.size(); ++i) {
      const std::string number = std::to_string(i + 3);
      fs::create_symlink(p.descriptors[i].first, at / "fd" / number);
      test::write_text(at / "fdinfo" / number, "pos:\t0\nflags:\t02100002\n" + p.descriptors[i].second);
    }
  }
}

// The image: inode 1234 on 8:1 (mount 7); its mount's connection is 40.
const std::pair<std::string, std::string> kImage{"/srv/App.AppImage", "mnt_id:\t7\nino:\t1234\n"};
const std::pair<std::string, std::string> kOtherDevice{"/home/App.AppImage", "mnt_id:\t20\nino:\t1234\n"};
const std::pair<std::string, std::string> kOtherFile{"/srv/Other.AppImage", "mnt_id:\t7\nino:\t99\n"};
std::pair<std::string, std::string> fuse(std::optional<int> connection) {
  return {"/dev/fuse", "mnt_id:\t5\nino:\t100\n" +
                           (connection ? "fuse_connection:\t" + std::to_string(*connection) + "\n" : "")};
}

const std::string kMount = "/tmp/.mount_AppXYZ";
const std::string kElsewhere =
    "the process that serves the mount at " + kMount +
    " does not hold it open, as when it took the image's place after the mount was made";
const std::string kNoServer = "no process that this user can see serves the mount at " + kMount;
const std::string kNoFuseHolder =
    "no FUSE server holds it open, as when it took the image's place after the mount was made";

TEST(ImageServer, OnlyTheServerOfTheMountsConnectionHoldsTheImage) {
  struct Case {
    std::string what;
    std::vector<Process> others;  // beside this process (100), whose parent is 50
    std::string found;            // "" when taken
  };
  const std::vector<Case> cases = {
      {"the runtime, this process's parent", {{50, 1, {fuse(40), kImage}}}, ""},
      {"a server elsewhere, found past the parent chain", {{50, 1, {}}, {700, 1, {kOtherFile, fuse(40), kImage}}}, ""},
      {"the server holds another file", {{50, 1, {fuse(40), kOtherFile}}}, kElsewhere},
      {"the image's inode on another device", {{50, 1, {fuse(40), kOtherDevice}}}, kElsewhere},
      // A copy served by a server of another mount, or held with /dev/fuse that serves nothing.
      {"another mount's server", {{50, 1, {fuse(40), kOtherFile}}, {60, 1, {fuse(41), kImage}}}, kElsewhere},
      {"/dev/fuse open, no connection", {{50, 1, {fuse(40), kOtherFile}}, {60, 1, {fuse(std::nullopt), kImage}}},
       kElsewhere},
      {"nobody serves the mount", {{60, 1, {fuse(41), kImage}}}, kNoServer},
      // A kernel that names no connection: any process with /dev/fuse open that holds it.
      {"old kernel, a holder of /dev/fuse", {{50, 1, {}}, {60, 1, {fuse(std::nullopt), kImage}}}, ""},
      {"old kernel, no holder of /dev/fuse", {{60, 1, {kImage}}, {61, 1, {fuse(std::nullopt)}}}, kNoFuseHolder},
  };
  const appimage::ServedImage image{.connection = 40, .device = makedev(8, 1), .inode = 1234, .mount_point = kMount};
  for (const auto& c : cases) {
    test::TempDir dir;
    // This process holds the image (open to be checked) and a /dev/fuse descriptor of the
    // connection (left by whoever made the mount): it is never its own image's server.
    std::vector<Process> processes = c.others;
    processes.push_back({100, 50, {kImage, fuse(40)}});
    write_table(dir / "proc", 100, processes);
    auto served = appimage::find_image_server(image, {.root = dir / "proc"});
    EXPECT_EQ(served ? "" : served.error().reason, c.found) << c.what;
    // Each answer is definite: none passes with more time.
    EXPECT_TRUE(served || !served.error().cut_short) << c.what;
  }
}

TEST(ImageServer, AReachedLimitIsARefusalThatSaysSo) {
  test::TempDir dir;
  write_table(dir / "proc", 100, {{100, 50, {}}, {50, 1, {fuse(40), kImage}}});
  const appimage::ServedImage image{.connection = 40, .device = makedev(8, 1), .inode = 1234, .mount_point = kMount};
  auto served = appimage::find_image_server(image, {.root = dir / "proc", .limit = 0ms});
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().cut_short);
  EXPECT_EQ(served.error().reason, "the search for the process that serves the mount at " + kMount +
                                " took longer than 0 s, the longest it may");
}

// APPDIR and TMPDIR as the program finds them, with the program's file in the folder.
TEST(UnpackedImage, AFolderWithAnAppRunIsAnUnpackedImageLastingUnlessInTheTemporaryFolder) {
  test::TempDir dir;
  const fs::path folder = fs::canonical(dir.path()) / "apps/squashfs-root";
  const fs::path exe = folder / "usr/bin/tolvara-connect";
  test::write_text(exe, "");
  test::write_text(folder / "AppRun", "");
  test::write_text(dir / "apps/elsewhere", "");
  const std::string lasting_tmp = (dir / "tmp").string();
  const struct Case {
    std::string what;
    std::optional<std::string> appdir, tmpdir;
    fs::path exe;
    std::optional<bool> temporary;  // nothing: no unpacked image
  } cases[] = {
      {"a lasting folder", folder.string(), lasting_tmp, exe, false},
      {"APPDIR with a final slash", folder.string() + "/", lasting_tmp, exe, false},
      {"APPDIR through .. ", (folder / "usr/..").string(), lasting_tmp, exe, false},
      {"inside TMPDIR", folder.string(), (dir / "apps").string(), exe, true},
      {"TMPDIR is the folder itself", folder.string(), folder.string(), exe, true},
      {"the program's file is not in it", folder.string(), lasting_tmp, dir / "apps/elsewhere", std::nullopt},
      {"no AppRun in the folder APPDIR names", (dir / "apps").string(), lasting_tmp, dir / "apps/elsewhere",
       std::nullopt},
      {"no APPDIR", std::nullopt, lasting_tmp, exe, std::nullopt},
  };
  for (const auto& c : cases) {
    test::ScopedEnv appdir("APPDIR", c.appdir);
    test::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const auto found = appimage::unpacked_image(c.exe);
    ASSERT_EQ(found.has_value(), c.temporary.has_value()) << c.what;
    if (!found) continue;
    EXPECT_EQ(found->folder, folder) << c.what;
    EXPECT_EQ(found->temporary, *c.temporary) << c.what;
  }
}

// A file held open, then moved, removed or replaced: its path now is where it went, and
// there is none once no path names that very file.
TEST(HeldFile, ItsPathIsWhereItWasMovedAndNoneOnceNoPathNamesIt) {
  const struct Case {
    std::string what;
    std::function<void(const fs::path& file, const fs::path& folder)> change;
    std::optional<std::string> now;  // under the folder
  } cases[] = {
      {"left as it is", [](const fs::path&, const fs::path&) {}, "a/App.AppImage"},
      {"moved into another folder",
       [](const fs::path& file, const fs::path& folder) { fs::rename(file, folder / "b/App.AppImage"); },
       "b/App.AppImage"},
      {"its folder renamed", [](const fs::path&, const fs::path& folder) { fs::rename(folder / "a", folder / "c"); },
       "c/App.AppImage"},
      {"moved, and another file put in its place",
       [](const fs::path& file, const fs::path& folder) {
         fs::rename(file, folder / "b/App.AppImage");
         test::write_text(file, "another");
       },
       "b/App.AppImage"},
      {"removed", [](const fs::path& file, const fs::path&) { fs::remove(file); }, std::nullopt},
      {"copied elsewhere and removed, as a move to another file system",
       [](const fs::path& file, const fs::path& folder) {
         fs::copy_file(file, folder / "b/App.AppImage");
         fs::remove(file);
       },
       std::nullopt},
      {"replaced by a copy",
       [](const fs::path& file, const fs::path& folder) {
         fs::copy_file(file, folder / "copy");
         fs::rename(folder / "copy", file);
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = fs::canonical(dir.path()), file = folder / "a/App.AppImage";
    test::write_text(file, "image");
    fs::create_directories(folder / "b");
    const appimage::HeldFile held(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(held.fd(), 0);
    c.change(file, folder);
    const auto now = appimage::path_now(held.link());
    EXPECT_EQ(now ? std::optional(*now) : std::nullopt, c.now ? std::optional(folder / *c.now) : std::nullopt)
        << c.what;
    if (!now) {
      EXPECT_EQ(now.error().closed, fs::path()) << c.what;
    }
  }
}

}  // namespace
