// Reading one JSON object of many short members ({"k1":0,"k2":0,...}, as a careless or
// hostile body may be) beside reading the same number of bytes as one JSON string, with
// both readers (`json::parse` and `json::parse_lean`), at 1 MB and 10 MB. The string is the
// baseline: its reading is linear in its size. The ratio of the two times per MB is what
// to read: a reader that is linear in the body's size keeps it about the same from one
// size to the next, one that is quadratic in the member count multiplies it by the size.
//
// Then one object of names chosen to share their hash under the C++ library's unkeyed
// string hash (chosen_names.hpp) beside one of ordinary names of the same length, at
// 16,000 and 32,000 members: a reader whose hash can be steered reads the first in time
// that grows with the square of the count.
//
// Then the memory a value holds: an array of one-member objects ([{"a":0},...], 1 M of
// them) read by each reader and by the JSON library's own reader (whose objects grow as a
// vector does, from room for one member); the bytes the allocator hands out for the
// value, as a ratio of the library's.
//
//   json_objects [--mb 1,10] [--members 16000,32000] [--objects 1000000] [--seconds S]
//     (each timed case the best of 3 rounds of at least S = 0.3 s)
//
// Build with -DTVA_BENCH=ON -DCMAKE_BUILD_TYPE=Release; a debug build measures the debug
// code. Numbers are for comparing runs on one machine; the ratios are what to read.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "chosen_names.hpp"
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

// Bytes the allocator has handed out and not taken back.
std::size_t bytes_in_use() {
  struct mallinfo2 now = mallinfo2();
  return now.uordblks + now.hblkhd;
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
  std::vector<double> member_counts = {16000, 32000};
  double objects = 1e6;
  for (int i = 1; i < argc; ++i) {
    bool ok = i + 1 < argc;
    if (ok && std::strcmp(argv[i], "--seconds") == 0) {
      seconds = std::atof(argv[++i]);
    } else if (ok && std::strcmp(argv[i], "--mb") == 0) {
      sizes = sizes_of(argv[++i]);
    } else if (ok && std::strcmp(argv[i], "--members") == 0) {
      member_counts = sizes_of(argv[++i]);
    } else if (ok && std::strcmp(argv[i], "--objects") == 0) {
      objects = std::atof(argv[++i]);
    } else {
      ok = false;
    }
    if (!ok || sizes.empty() || member_counts.empty() || seconds < 0 || objects < 1) {
      std::fprintf(stderr, "usage: %s [--mb 1,10] [--members 16000,32000] [--objects 1000000] [--seconds S]\n",
                   argv[0]);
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

  std::printf("\none JSON object of names sharing their hash under std::hash against ordinary names of the same "
              "length\n\n");
  std::printf("%9s  %-12s %12s %12s %9s\n", "members", "reader", "chosen ms", "ordinary ms", "x ordinary");
  for (double count : member_counts) {
    const auto n = static_cast<std::size_t>(count);
    const std::string chosen = bench::object_of(bench::colliding_names(n));
    const std::string ordinary = bench::object_of(bench::ordinary_names(n));
    for (const Reader& reader : readers) {
      // Alternated, so that both see the same machine.
      double chosen_s = 0, ordinary_s = 0;
      for (int r = 0; r < rounds; ++r) {
        double c = seconds_per_read(seconds, 1, [&] { return reader.read(chosen); });
        double o = seconds_per_read(seconds, 1, [&] { return reader.read(ordinary); });
        chosen_s = r == 0 ? c : std::min(chosen_s, c);
        ordinary_s = r == 0 ? o : std::min(ordinary_s, o);
      }
      std::printf("%9zu  %-12s %12.2f %12.2f %9.2f\n", n, reader.name, chosen_s * 1e3, ordinary_s * 1e3,
                  chosen_s / ordinary_s);
    }
  }

  const auto count = static_cast<std::size_t>(objects);
  std::printf("\nthe memory of %zu one-member objects in an array, against the JSON library's own reader\n\n", count);
  std::printf("%-12s %12s %14s %9s\n", "reader", "MB held", "bytes/object", "x library");
  std::string array = "[";
  array.reserve(8 * count + 2);
  for (std::size_t i = 0; i < count; ++i) array += i == 0 ? "{\"a\":0}" : ",{\"a\":0}";
  array += ']';
  auto held_by = [&](const std::function<json::Json(std::string_view)>& read) {
    std::size_t before = bytes_in_use();
    json::Json value = read(array);
    std::size_t held = bytes_in_use() - before;
    keep(value.size());
    return static_cast<double>(held);
  };
  const double library = held_by([](std::string_view text) { return json::Json::parse(text); });
  const std::pair<const char*, std::function<json::Json(std::string_view)>> holders[] = {
      {"library", [](std::string_view text) { return json::Json::parse(text); }},
      {"parse", [](std::string_view text) { return json::parse(text).value(); }},
      {"parse_lean", [](std::string_view text) { return json::parse_lean(text).value(); }},
  };
  for (const auto& [name, read] : holders) {
    double held = held_by(read);
    std::printf("%-12s %12.1f %14.1f %9.2f\n", name, held / 1e6, held / static_cast<double>(count), held / library);
  }
  return 0;
}
