// mcp_start <program> <floor> [runs]: how long `<program> --mcp` takes from its start to
// its first answer, and its memory (PSS) while it idles after that answer, beside a floor
// program measured in the same run (mcp_floor: the bridge linked with the non-window
// libraries only). Both talk to a local MCP endpoint that answers at once.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Answers every request on the loopback port with one JSON-RPC result.
int serve_mcp() {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread([listener] {
    for (;;) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string in;
      char buf[4096];
      std::size_t head_end = std::string::npos;
      std::size_t want = 0;
      while (true) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
          auto at = in.find("Content-Length:");
          if (at == std::string::npos) at = in.find("content-length:");
          want = at == std::string::npos ? 0 : std::strtoull(in.c_str() + at + 15, nullptr, 10);
        }
        if (head_end != std::string::npos && in.size() >= head_end + 4 + want) break;
      }
      const std::string body = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26"}})";
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }).detach();
  return ntohs(addr.sin_port);
}

struct Run {
  double first_answer_ms = 0;
  long pss_kb = 0;
  long uss_kb = 0;
};

// Proportional set size, and the pages this process alone holds (USS), in kB. PSS shares
// the system libraries' pages among every process that maps them, so it moves with what
// else runs; USS does not.
std::pair<long, long> memory_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long pss = 0, uss = 0, value = 0;
  while (in >> key) {
    if (key == "Pss:" || key == "Private_Clean:" || key == "Private_Dirty:") {
      in >> value;
      (key == "Pss:" ? pss : uss) += value;
    }
    in.ignore(1 << 20, '\n');
  }
  return {pss, uss};
}

Run run_once(const std::string& program, int port) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> env = {"TOLVARA_API_KEY=bench", "TOLVARA_MCP_URL=http://127.0.0.1:" + std::to_string(port) + "/mcp",
                                  "HOME=" + std::string(std::getenv("HOME") ? std::getenv("HOME") : "/tmp"), "NO_PROXY=*"};
  if (const char* d = std::getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + d);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string mode = "--mcp";
  char* argv[] = {const_cast<char*>(program.c_str()), mode.data(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n";
  (void)!::write(to_child[1], request.data(), request.size());
  char c = 0;
  while (::read(from_child[0], &c, 1) == 1 && c != '\n') {
  }
  Run r;
  r.first_answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // idle
  std::tie(r.pss_kb, r.uss_kb) = memory_of(pid);
  ::close(to_child[1]);
  std::vector<char> rest(4096);
  while (::read(from_child[0], rest.data(), rest.size()) > 0) {
  }
  ::close(from_child[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

template <class T>
T median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: mcp_start <program> <floor> [runs]\n");
    return 2;
  }
  const int runs = argc > 3 ? std::atoi(argv[3]) : 15;
  const int port = serve_mcp();
  std::vector<double> program_ms, floor_ms;
  std::vector<long> program_pss, floor_pss, program_uss, floor_uss;
  run_once(argv[1], port);  // warms the page cache for both
  run_once(argv[2], port);
  for (int i = 0; i < runs; ++i) {
    auto p = run_once(argv[1], port);
    auto f = run_once(argv[2], port);
    program_ms.push_back(p.first_answer_ms);
    program_pss.push_back(p.pss_kb);
    floor_ms.push_back(f.first_answer_ms);
    floor_pss.push_back(f.pss_kb);
    program_uss.push_back(p.uss_kb);
    floor_uss.push_back(f.uss_kb);
  }
  const double pm = median(program_ms), fm = median(floor_ms);
  const long pp = median(program_pss), fp = median(floor_pss);
  std::printf("--mcp to first answer (median of %d): program %.1f ms, floor %.1f ms, ratio %.2f\n", runs, pm, fm, pm / fm);
  const long pu = median(program_uss), fu = median(floor_uss);
  std::printf("idle PSS (median of %d):             program %ld kB, floor %ld kB, ratio %.2f\n", runs, pp, fp,
              static_cast<double>(pp) / static_cast<double>(fp));
  std::printf("idle USS (median of %d):             program %ld kB, floor %ld kB, ratio %.2f\n", runs, pu, fu,
              static_cast<double>(pu) / static_cast<double>(fu));
  return 0;
}
