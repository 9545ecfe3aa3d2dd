// The supplier tunnel end to end on loopback: the program's headless tunnel mode between a
// fake tunnel server and a fake local model server, beside a direct client of the same
// local server measured in the same run.
//
//   - added latency per streamed event at 1, 8 and 64 streams at once (paced event streams;
//     each event carries the time the local server wrote it);
//   - bulk throughput of one large answer, as a fraction of direct;
//   - the program's resident memory while a slow reader takes a large answer.
//
//   tunnel_stream [--bulk-mib N] [--events N] [--gap-ms N]
//     (defaults: 32 MiB bulk, 200 events per stream, 2 ms apart; --bulk-mib 256 for the full run)
//
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release. Targets: latency at most 1.5x direct,
// throughput at least 0.5x direct, memory flat under the slow reader. Only ratios are meant
// to be compared; the absolute numbers depend on the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/tunnel/headless_process.hpp"
#include "support/fake_local_server.hpp"
#include "support/fake_tunnel_server.hpp"
#include "support/temp_home.hpp"

using namespace tolvara;
using namespace tolvara::supplier_tunnel;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

struct Options {
  std::size_t bulk_mib = 32;
  std::size_t events = 200;
  int gap_ms = 2;
};

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Reads "data: {us}:{i}:..." events out of a growing text; each complete one gives its
// latency against `at`.
void take_events(std::string& pending, std::int64_t at, std::vector<double>& latencies) {
  for (;;) {
    auto end = pending.find("\n\n");
    if (end == std::string::npos) return;
    auto start = pending.find("data: ");
    if (start != std::string::npos && start < end) {
      std::int64_t sent = std::strtoll(pending.c_str() + start + 6, nullptr, 10);
      latencies.push_back(static_cast<double>(at - sent));
    }
    pending.erase(0, end + 2);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A direct client of the local server: one event stream, latencies of its events.
void direct_stream(int port, const Options& o, std::vector<double>& latencies) {
  int fd = connect_to(port);
  if (fd < 0) return;
  std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nx-events: " +
                        std::to_string(o.events) + "\r\nx-gap-ms: " + std::to_string(o.gap_ms) +
                        "\r\nx-event-bytes: 120\r\nConnection: close\r\n\r\n{}";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    // Each event sits whole inside one chunk; the chunk framing holds no blank line.
    pending.append(buf, static_cast<std::size_t>(n));
    take_events(pending, now_us(), latencies);
    if (pending.find("\r\n0\r\n\r\n") != std::string::npos) break;  // the last chunk
  }
  ::close(fd);
}

std::vector<double> direct_latencies(int port, int streams, const Options& o) {
  std::vector<std::vector<double>> per(static_cast<std::size_t>(streams));
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i)
    threads.emplace_back([&, i] { direct_stream(port, o, per[static_cast<std::size_t>(i)]); });
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  return all;
}

std::vector<double> tunnel_latencies(test::Peer& peer, int streams, std::uint32_t& next_stream, const Options& o) {
  std::map<std::uint32_t, std::string> pending;
  std::vector<double> latencies;
  const std::uint32_t first = next_stream;
  for (int i = 0; i < streams; ++i) {
    std::uint32_t s = next_stream++;
    peer.send_frame({s, OpenHead{"POST",
                                 "/v1/chat/completions",
                                 {{"x-events", std::to_string(o.events)},
                                  {"x-gap-ms", std::to_string(o.gap_ms)},
                                  {"x-event-bytes", "120"}},
                                 std::nullopt}});
    peer.send_frame({s, RequestChunk{"{}"}});
    peer.send_frame({s, RequestEnd{}});
  }
  int ended = 0;
  while (ended < streams) {
    auto m = peer.next(10s);
    if (!m) break;
    if (m->kind != test::PeerMessage::Kind::binary) continue;
    auto f = decode_frame(m->data);
    if (!f || f->stream < first) continue;
    if (auto* c = std::get_if<ResponseChunk>(&f->payload)) {
      auto& text = pending[f->stream];
      text += c->bytes;
      take_events(text, std::chrono::duration_cast<std::chrono::microseconds>(m->at.time_since_epoch()).count(),
                  latencies);
    } else if (f->kind() == FrameKind::response_end || f->kind() == FrameKind::fail) {
      ++ended;
    }
  }
  return latencies;
}

double direct_bulk_seconds(int port, std::size_t bytes) {
  int fd = connect_to(port);
  std::string request =
      "GET /v1/bytes?n=" + std::to_string(bytes) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<char> buf(1 << 20);
  std::size_t got = 0;
  std::size_t head = 0;
  while (head == 0 || got < head + bytes) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (head == 0) {
      std::string_view first(buf.data(), static_cast<std::size_t>(n));
      if (auto end = first.find("\r\n\r\n"); end != std::string_view::npos) head = end + 4;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Streams one bulk answer through the tunnel; the seconds it took, and the peak resident
// memory growth of the program (KiB) seen while it ran.
std::pair<double, long> tunnel_bulk(test::Peer& peer, std::uint32_t stream, std::size_t bytes, pid_t pid) {
  auto rss = [pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return 0L;
  };
  const long before = rss();
  std::atomic<long> peak{before};
  std::atomic<bool> running{true};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), rss());
      std::this_thread::sleep_for(5ms);
    }
  });
  auto start = std::chrono::steady_clock::now();
  peer.send_frame({stream, OpenHead{"GET", "/v1/bytes?n=" + std::to_string(bytes), {}, std::nullopt}});
  peer.send_frame({stream, RequestEnd{}});
  std::size_t got = 0;
  for (;;) {
    auto m = peer.next(30s);
    if (!m) break;
    if (m->kind != test::PeerMessage::Kind::binary || m->data.size() < 5) continue;
    auto kind = static_cast<unsigned char>(m->data[0]);
    if (kind == 0x12) got += m->data.size() - 5;
    if (kind == 0x13 || kind == 0x14) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  running = false;
  sampler.join();
  if (got != bytes) std::fprintf(stderr, "bulk: got %zu of %zu bytes\n", got, bytes);
  return {seconds, peak - before};
}

struct Program {
  test::FakeTunnelServer server;
  std::optional<test::Peer> peer;
  std::unique_ptr<testing::HeadlessProcess> process;

  Program(test::TunnelServerOptions options, const test::FakeLocalServer& local, const std::filesystem::path& dir)
      : server(std::move(options)) {
    process = std::make_unique<testing::HeadlessProcess>(
        std::vector<std::string>{"--server", server.origin(), "--local-url", local.url(), "--max-concurrency", "64"},
        std::map<std::string, std::string>{{"TVA_TUNNEL_TOKEN", "tvst_bench"}}, dir);
    peer = server.next_peer(10s);
    if (peer) peer->next_text();
    if (!process->wait_for_err("online: ")) peer.reset();
  }
  ~Program() {
    process->interrupt();
    process->wait_exit();
  }
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bulk-mib" && i + 1 < argc)
      o.bulk_mib = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--events" && i + 1 < argc)
      o.events = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--gap-ms" && i + 1 < argc)
      o.gap_ms = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: %s [--bulk-mib N] [--events N] [--gap-ms N]\n", argv[0]);
      return 2;
    }
  }
  test::TempDir dir;
  test::FakeLocalServer local;
  std::uint32_t stream = 1;

  {
    Program program(test::TunnelServerOptions{}, local, dir.path());
    if (!program.peer) {
      std::fprintf(stderr, "the tunnel did not come online\n%s", program.process->err().c_str());
      return 1;
    }
    std::printf("added latency per event (us), %zu events per stream, %d ms apart\n", o.events, o.gap_ms);
    std::printf("%8s %12s %12s %12s %12s %8s %8s\n", "streams", "direct p50", "tunnel p50", "direct p99", "tunnel p99",
                "p50 x", "p99 x");
    for (int streams : {1, 8, 64}) {
      auto direct = direct_latencies(local.port(), streams, o);
      auto tunnel = tunnel_latencies(*program.peer, streams, stream, o);
      double d50 = percentile(direct, 0.5), t50 = percentile(tunnel, 0.5);
      double d99 = percentile(direct, 0.99), t99 = percentile(tunnel, 0.99);
      std::printf("%8d %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f  (%zu / %zu events)\n", streams, d50, t50, d99, t99,
                  t50 / std::max(1.0, d50), t99 / std::max(1.0, d99), direct.size(), tunnel.size());
    }

    const std::size_t bytes = o.bulk_mib << 20;
    double direct_s = direct_bulk_seconds(local.port(), bytes);
    auto [tunnel_s, growth] = tunnel_bulk(*program.peer, stream++, bytes, program.process->pid());
    std::printf("\nbulk %zu MiB: direct %.0f MiB/s, tunnel %.0f MiB/s, tunnel/direct %.2f; memory growth %.1f MiB\n",
                o.bulk_mib, static_cast<double>(o.bulk_mib) / direct_s, static_cast<double>(o.bulk_mib) / tunnel_s,
                direct_s / tunnel_s, static_cast<double>(growth) / 1024.0);
  }

  {
    // A reader that takes one message every 2 ms (about 32 MiB/s at 64 KiB a chunk).
    Program slow(test::TunnelServerOptions{.read_delay = 2ms}, local, dir.path());
    if (!slow.peer) {
      std::fprintf(stderr, "the tunnel did not come online for the slow reader\n");
      return 1;
    }
    const std::size_t mib = std::max<std::size_t>(64, o.bulk_mib / 2);
    auto [seconds, growth] = tunnel_bulk(*slow.peer, 1, mib << 20, slow.process->pid());
    std::printf("slow reader, %zu MiB in %.1f s: program memory growth %.1f MiB (%.3f of the answer)\n", mib, seconds,
                static_cast<double>(growth) / 1024.0, static_cast<double>(growth) / 1024.0 / static_cast<double>(mib));
  }
  return 0;
}
