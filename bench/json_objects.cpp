// Reading one JSON object of many short members ({"k1":0,"k2":0,...}, as a careless or
// hostile body may be) beside reading the same number of bytes as one JSON string, with
// both readers (`json::parse` and `json::parse_lean`), at 1 MB and 10 MB. The string is the
// baseline: its reading is linear in its size. The ratio of the two times per MB is what
// to read: a reader that is linear in the body's size keeps it about the same from one
// size to the next, one that is quadratic in the member count multiplies it by the size.
//
//   json_objects [--mb 1,10] [--seconds S]   (default 1 and 10 MB; each case the best of
//                                             3 rounds of at least S = 0.3 s)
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
#include <string_view>
#include <vector>

#include "platform/json.hpp"

using namespace tolvara;
using Clock = std::chrono::steady_clock;

namespace {

// Keeps the compiler from dropping work whose result is not used.
template <class T>
void keep(T const& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

// One object of short members, at least `bytes` long.
std::string object_of_short_members(std::size_t bytes, std::size_t& members) {
  std::string text = "{";
  text.reserve(bytes + 32);
  members = 0;
  while (text.size() < bytes) {
    if (members > 0) text += ',';
    text += "\"k" + std::to_string(++members) + "\":0";
  }
  return text + "}";
}

// One JSON string of exactly `bytes` bytes, quotes included.
std::string one_string(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'x') + "\""; }

// Seconds per read: the best of `rounds` rounds of at least `seconds` each (one read at
// least per round, however long it takes).
double seconds_per_read(double seconds, int rounds, const std::function<bool()>& read) {
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    std::size_t done = 0;
    auto start = Clock::now();
    Clock::time_point now;
    do {
      if (!read()) {
        std::fprintf(stderr, "a read failed\n");
        std::exit(1);
      }
      ++done;
      now = Clock::now();
    } while (std::chrono::duration<double>(now - start).count() < seconds);
    double each = std::chrono::duration<double>(now - start).count() / static_cast<double>(done);
    best = r == 0 ? each : std::min(best, each);
  }
  return best;
}

std::vector<double> sizes_of(const char* list) {
  std::vector<double> out;
  for (const char* p = list; *p;) {
    char* end = nullptr;
    double mb = std::strtod(p, &end);
    if (end == p || mb <= 0) return {};
    out.push_back(mb);
    p = *end == ',' ? end + 1 : end;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.3;
  std::vector<double> sizes = {1, 10};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--mb") == 0 && i + 1 < argc) {
      sizes = sizes_of(argv[++i]);
    } else {
      sizes.clear();
    }
    if (sizes.empty() || seconds < 0) {
      std::fprintf(stderr, "usage: %s [--mb 1,10] [--seconds S]\n", argv[0]);
      return 2;
    }
  }
  const int rounds = 3;

#ifdef NDEBUG
  const char* build = "optimised";
#else
  const char* build = "DEBUG (not representative)";
#endif
  std::printf("one JSON object of short members against one JSON string of the same bytes, %s build, best of %d x "
              "%.2f s\n\n",
              build, rounds, seconds);
  std::printf("%8s %9s  %-12s %12s %12s %9s\n", "MB", "members", "reader", "object ms/MB", "string ms/MB", "x string");

  struct Reader {
    const char* name;
    std::function<bool(std::string_view)> read;
  };
  const Reader readers[] = {
      {"parse", [](std::string_view text) {
         auto value = json::parse(text);
         keep(value.has_value());
         return value.has_value();
       }},
      {"parse_lean", [](std::string_view text) {
         auto value = json::parse_lean(text);
         keep(value.has_value());
         return value.has_value();
       }},
  };
  for (double mb : sizes) {
    std::size_t members = 0;
    const std::string object = object_of_short_members(static_cast<std::size_t>(mb * 1e6), members);
    const std::string string = one_string(object.size());
    const double real_mb = static_cast<double>(object.size()) / 1e6;
    for (const Reader& reader : readers) {
      double object_s = seconds_per_read(seconds, rounds, [&] { return reader.read(object); });
      double string_s = seconds_per_read(seconds, rounds, [&] { return reader.read(string); });
      std::printf("%8.2f %9zu  %-12s %12.2f %12.2f %9.1f\n", real_mb, members, reader.name, object_s * 1e3 / real_mb,
                  string_s * 1e3 / real_mb, object_s / string_s);
    }
  }
  return 0;
}
