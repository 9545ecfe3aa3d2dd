// libFuzzer target: the proxy address the seller gives the supplier tunnel.
// Any text reads or is refused without failing. What reads has a host and a kind, its user
// and password are UTF-8, and written back as an address (every byte of user and password
// escaped, the port written out) it reads as the same proxy.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "harness.hpp"
#include "platform/text.hpp"
#include "supplier_tunnel/proxy.hpp"

namespace {

using namespace tolvara;
using namespace tolvara::supplier_tunnel;

bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte but the unreserved ones as a percent escape. An empty text that must still be
// there is written as "&": the reader keeps what comes before the first "&".
std::string escaped(std::string_view text) {
  if (text.empty()) return "&";
  std::string out;
  for (char c : text) {
    if (unreserved(c))
      out += c;
    else
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return out;
}

std::string address_of(const ProxyConfig& proxy) {
  std::string userinfo;
  if (proxy.user) userinfo += escaped(*proxy.user);
  if (proxy.password) userinfo += ":" + escaped(*proxy.password);
  if (!userinfo.empty()) userinfo += "@";
  std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  return fmt::format("{}://{}{}:{}", proxy_kind_name(proxy.kind), userinfo, host, proxy.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto proxy = parse_proxy(fuzz::text_of(data, size));
  if (!proxy) {
    FUZZ_CHECK(!proxy.error().empty());
    return 0;
  }
  FUZZ_CHECK(!proxy->host.empty());
  FUZZ_CHECK(!proxy->user || text::valid_utf8(*proxy->user));
  FUZZ_CHECK(!proxy->password || text::valid_utf8(*proxy->password));

  std::string written = address_of(*proxy);
  auto again = parse_proxy(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *proxy);

  (void)proxy_display(*proxy);
  (void)is_loopback_host(proxy->host);
  return 0;
}
