// Throughput of the supplier tunnel's frame codec for 64 KiB chunk frames (the largest
// answer chunk), beside a plain memcpy of the same bytes measured in the same run as the
// ceiling. Also the small JSON frames that open a request and head an answer.
//
//   tunnel_frames [--seconds S]   (default 0.5 s per case; best of 5 rounds)
//
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release; a debug build measures the debug
// code. Numbers are for comparing runs on one machine; the ratios are what to read.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "supplier_tunnel/protocol.hpp"

using namespace tolvara::supplier_tunnel;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the compiler from dropping work whose result is not used.
template <class T>
void keep(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

struct Result {
  const char* name;
  double frames_per_second;
  double bytes_per_second;  // frame bytes (header + payload)
};

// Runs op in batches until `seconds` pass; best of `rounds` rounds.
Result measure(const char* name, std::size_t frame_bytes, double seconds, int rounds, const std::function<void()>& op) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    std::size_t done = 0;
    auto start = Clock::now();
    auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point now;
    do {
      for (int i = 0; i < 64; ++i) op();
      done += 64;
      now = Clock::now();
    } while (now < until);
    double rate = static_cast<double>(done) / std::chrono::duration<double>(now - start).count();
    best = std::max(best, rate);
  }
  return {name, best, best * static_cast<double>(frame_bytes)};
}

void print(const Result& r, const Result& ceiling) {
  std::printf("%-44s %12.0f %10.1f %10.4f\n", r.name, r.frames_per_second, r.bytes_per_second / (1024.0 * 1024.0),
              r.bytes_per_second / ceiling.bytes_per_second);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  const int rounds = 5;

  std::string payload(max_response_chunk, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 + 7);
  const TunnelFrame chunk{42, ResponseChunk{payload}};
  const std::string chunk_bytes = encode_frame(chunk);
  const std::size_t frame_size = chunk_bytes.size();

  // The ceiling: the same bytes copied once into a buffer that already exists, and into a
  // fresh one (what any codec that returns owned bytes pays at least).
  std::vector<char> target(frame_size);
  Result memcpy_reused = measure("memcpy, existing buffer (ceiling)", frame_size, seconds, rounds, [&] {
    std::memcpy(target.data(), chunk_bytes.data(), frame_size);
    keep(target.data());
  });
  Result memcpy_fresh = measure("memcpy into a new string", frame_size, seconds, rounds, [&] {
    std::string copy(chunk_bytes.data(), frame_size);
    keep(copy.data());
  });

  std::string reused;
  Result encode_new = measure("encode_frame, 64 KiB chunk, new buffer", frame_size, seconds, rounds, [&] {
    std::string bytes = encode_frame(chunk);
    keep(bytes.data());
  });
  Result encode_reused = measure("encode_frame, 64 KiB chunk, reused buffer", frame_size, seconds, rounds, [&] {
    encode_frame(chunk, reused);
    keep(reused.data());
  });
  Result header_only = measure("frame_header only (payload not copied)", frame_size, seconds, rounds, [&] {
    auto header = frame_header(FrameKind::response_chunk, 42);
    keep(header);
  });
  Result decode = measure("decode_frame, 64 KiB chunk", frame_size, seconds, rounds, [&] {
    auto frame = decode_frame(chunk_bytes);
    keep(frame->stream);
  });

  const TunnelFrame open{7, OpenHead{"POST",
                                     "/v1/chat/completions",
                                     {{"content-type", "application/json"},
                                      {"accept", "text/event-stream"},
                                      {"user-agent", "client/1.0"},
                                      {"x-request-id", "0b6f7c1e-3d1c-4a8f-9a51-3d2f0f6f5b11"}},
                                     600000}};
  const std::string open_bytes = encode_frame(open);
  const TunnelFrame head{7, ResponseHead{200, {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}}}};
  const std::string head_bytes = encode_frame(head);
  Result open_copy = measure("memcpy of the open frame's bytes", open_bytes.size(), seconds, rounds, [&] {
    std::memcpy(target.data(), open_bytes.data(), open_bytes.size());
    keep(target.data());
  });
  Result open_decode = measure("decode_frame, open with 4 headers", open_bytes.size(), seconds, rounds, [&] {
    auto frame = decode_frame(open_bytes);
    keep(frame->stream);
  });
  Result head_copy = measure("memcpy of the head frame's bytes", head_bytes.size(), seconds, rounds, [&] {
    std::memcpy(target.data(), head_bytes.data(), head_bytes.size());
    keep(target.data());
  });
  Result head_encode = measure("encode_frame, response head with 2 headers", head_bytes.size(), seconds, rounds, [&] {
    encode_frame(head, reused);
    keep(reused.data());
  });

#ifdef NDEBUG
  const char* build = "optimised";
#else
  const char* build = "DEBUG (not representative)";
#endif
  std::printf("supplier tunnel frame codec: %zu-byte chunk frames, %s build, best of %d x %.2f s\n\n", frame_size,
              build, rounds, seconds);
  std::printf("%-44s %12s %10s %10s\n", "case", "frames/s", "MiB/s", "x memcpy");
  for (const auto& r : {memcpy_reused, memcpy_fresh, encode_new, encode_reused, header_only, decode}) {
    print(r, memcpy_reused);
  }
  std::printf("\nsmall JSON frames (%zu and %zu bytes), each against a memcpy of its own bytes\n", open_bytes.size(),
              head_bytes.size());
  print(open_copy, open_copy);
  print(open_decode, open_copy);
  print(head_copy, head_copy);
  print(head_encode, head_copy);
  return 0;
}
