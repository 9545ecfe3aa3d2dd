// A tiny DNS server on UDP for the relay's name resolution: it answers A and AAAA questions
// from a table, or fails, or stays silent, and counts the questions it got.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvara::test {

class DnsResponder {
 public:
  struct Answer {
    enum class Kind { addresses, server_failure, no_such_name, silent };
    Kind kind = Kind::addresses;
    std::vector<std::string> addresses;  // IPv4 ones answer A questions, IPv6 ones AAAA
    std::uint32_t ttl = 300;
  };

  // Port 0: a free one on 127.0.0.1.
  explicit DnsResponder(std::uint16_t port = 0);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  std::uint16_t port() const { return port_; }
  // Names are compared without case; a name without an entry gets "no such name".
  void set(const std::string& name, Answer answer);
  // Questions received for the name (A and AAAA together).
  int questions(const std::string& name) const;

 private:
  void serve();
  std::string answer_for(const std::string& query);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, Answer> table_;
  std::map<std::string, int> counts_;
  std::thread thread_;
};

}  // namespace tolvara::test
