#include "support/dns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tolvara::test {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
}

std::uint16_t get16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

}  // namespace

DnsResponder::DnsResponder(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("DNS responder cannot bind");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DnsResponder::~DnsResponder() {
  stop_ = true;
  thread_.join();
  ::close(fd_);
}

void DnsResponder::set(const std::string& name, Answer answer) {
  std::lock_guard lock(mu_);
  table_[lower(name)] = std::move(answer);
}

int DnsResponder::questions(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(lower(name));
  return it == counts_.end() ? 0 : it->second;
}

void DnsResponder::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[1500];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 12) continue;
    std::string reply = answer_for(std::string(buf, static_cast<std::size_t>(n)));
    if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

std::string DnsResponder::answer_for(const std::string& query) {
  // The question: labels, type, class.
  std::size_t at = 12;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    std::size_t len = static_cast<unsigned char>(query[at]);
    if (len > 63 || at + 1 + len > query.size()) return {};
    if (!name.empty()) name += '.';
    name.append(query, at + 1, len);
    at += 1 + len;
  }
  if (at + 5 > query.size()) return {};
  std::size_t question_end = at + 5;
  std::uint16_t type = get16(query, at + 1);
  name = lower(name);

  Answer answer;
  {
    std::lock_guard lock(mu_);
    ++counts_[name];
    auto it = table_.find(name);
    if (it == table_.end())
      answer.kind = Answer::Kind::no_such_name;
    else
      answer = it->second;
  }
  if (answer.kind == Answer::Kind::silent) return {};

  std::vector<std::string> rdata;
  if (answer.kind == Answer::Kind::addresses) {
    for (const auto& a : answer.addresses) {
      unsigned char bytes[16];
      if (type == kTypeA && ::inet_pton(AF_INET, a.c_str(), bytes) == 1)
        rdata.emplace_back(reinterpret_cast<char*>(bytes), 4);
      if (type == kTypeAAAA && ::inet_pton(AF_INET6, a.c_str(), bytes) == 1)
        rdata.emplace_back(reinterpret_cast<char*>(bytes), 16);
    }
  }
  std::uint16_t rcode = answer.kind == Answer::Kind::server_failure ? 2
                        : answer.kind == Answer::Kind::no_such_name ? 3
                                                                    : 0;

  std::string out;
  put16(out, get16(query, 0));                             // id
  put16(out, static_cast<std::uint16_t>(0x8180 | rcode));  // answer, recursion desired and available
  put16(out, 1);                                           // one question
  put16(out, static_cast<std::uint16_t>(rdata.size()));    // answers
  put16(out, 0);
  put16(out, 0);
  out.append(query, 12, question_end - 12);
  for (const auto& r : rdata) {
    put16(out, 0xC00C);  // the question's name
    put16(out, type);
    put16(out, 1);
    put32(out, answer.ttl);
    put16(out, static_cast<std::uint16_t>(r.size()));
    out += r;
  }
  return out;
}

}  // namespace tolvara::test
