// Cost of the search for the process that serves an AppImage's mount (find_image_server)
// over a machine with many processes: N children of this program, each holding 8 files
// open, and an image that none of them holds, so that the search looks at every process.
// Beside it, measured in the same run: a walk that stats every open file of every
// process through /proc/<pid>/fd (what a search that looks files up costs), and a plain
// listing of every process's descriptors (the floor under any search through /proc).
//
//   image_check [--processes N] [--rounds R]   (default 5000 processes, best of 5 rounds)
//
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release. The ratios are what to read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/image_check.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using Clock = std::chrono::steady_clock;

namespace {

// Calls `visit` with each process's descriptor folder, open.
void each_descriptor_folder(const std::function<void(int)>& visit) {
  DIR* processes = ::opendir("/proc");
  if (!processes) return;
  while (const dirent* entry = ::readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fds = ::openat(::dirfd(processes), (std::string(entry->d_name) + "/fd").c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;
    visit(fds);
  }
  ::closedir(processes);
}

// Every descriptor listed, nothing read of them.
std::size_t listing() {
  std::size_t count = 0;
  each_descriptor_folder([&](int fds) {
    DIR* list = ::fdopendir(fds);
    if (!list) return ::close(fds), void();
    while (const dirent* fd = ::readdir(list)) count += fd->d_name[0] != '.';
    ::closedir(list);
  });
  return count;
}

// Every open file looked up: what a search that stats them does.
std::size_t stat_walk() {
  std::size_t regular = 0;
  each_descriptor_folder([&](int fds) {
    DIR* list = ::fdopendir(fds);
    if (!list) return ::close(fds), void();
    while (const dirent* fd = ::readdir(list)) {
      struct stat st{};
      if (fd->d_name[0] != '.' && ::fstatat(fds, fd->d_name, &st, 0) == 0) regular += S_ISREG(st.st_mode);
    }
    ::closedir(list);
  });
  return regular;
}

double best_ms(int rounds, const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int processes = 5000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--processes") == 0) processes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  char folder_template[] = "/tmp/image-check-bench-XXXXXX";
  if (!::mkdtemp(folder_template)) return 1;
  const fs::path folder = folder_template;
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    const fs::path file = folder / ("held-" + std::to_string(i));
    held.push_back(::open(file.c_str(), O_RDWR | O_CREAT, 0600));
  }
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  for (int i = 0; i < processes; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != self) ::_exit(0);
      for (;;) ::pause();
    }
    if (child < 0) {
      std::perror("fork");
      break;
    }
    children.push_back(child);
  }
  for (int fd : held) ::close(fd);

  // An image nobody holds and a connection nobody serves: the search looks everywhere.
  const appimage::ServedImage image{.connection = 0xfffff, .device = 0, .inode = 1, .mount_point = "/nowhere"};
  std::string outcome;
  const double search = best_ms(rounds, [&] {
    auto served = appimage::find_image_server(image, {.limit = std::chrono::minutes(1)});
    outcome = served ? "found" : served.error().reason;
  });
  std::size_t stated = 0, listed = 0;
  const double walk = best_ms(rounds, [&] { stated = stat_walk(); });
  const double floor = best_ms(rounds, [&] { listed = listing(); });

  for (pid_t child : children) ::kill(child, SIGKILL);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);
  fs::remove_all(folder);

  std::printf("%zu processes started, %zu descriptors listed, %zu regular files stated\n", children.size(), listed,
              stated);
  std::printf("search (find_image_server):  %8.1f ms   (%s)\n", search, outcome.c_str());
  std::printf("stat of every open file:     %8.1f ms\n", walk);
  std::printf("listing of every descriptor: %8.1f ms\n", floor);
  std::printf("search / stat walk: %.2f   search / listing: %.2f\n", search / walk, search / floor);
  return 0;
}
