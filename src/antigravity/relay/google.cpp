#include "antigravity/relay/google.hpp"

#include <set>

#include "antigravity/redirected_hosts.hpp"
#include "platform/text.hpp"

namespace tolvara::antigravity {
namespace {

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hop_by_hop(std::string_view lower_name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "proxy-authenticate",
                             "proxy-authorization", "te", "trailer", "transfer-encoding", "upgrade", "host"}) {
    if (lower_name == h) return true;
  }
  return false;
}

// The host the request names: the URI's authority, else a readable Host header; the port
// is dropped.
std::optional<std::string> named_host(std::string_view uri, const std::vector<http::Header>& headers) {
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos && uri.find('/') > scheme_end) {
    std::string_view rest = uri.substr(scheme_end + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty()) return std::string(authority.substr(0, authority.find(':')));
  }
  for (const auto& h : headers) {
    if (!same_header_name(h.name, "host")) continue;
    if (!visible_ascii(h.value)) return std::nullopt;
    return h.value.substr(0, h.value.find(':'));
  }
  return std::nullopt;
}

std::string path_and_query(std::string_view uri) {
  if (auto scheme_end = uri.find("://"); scheme_end != std::string_view::npos && uri.find('/') > scheme_end) {
    std::string_view rest = uri.substr(scheme_end + 3);
    std::size_t at = rest.find_first_of("/?#");
    uri = at == std::string_view::npos ? std::string_view() : rest.substr(at);
  }
  uri = uri.substr(0, uri.find('#'));
  if (uri.empty()) return "/";
  if (uri.front() == '?') return "/" + std::string(uri);
  return std::string(uri);
}

}  // namespace

void copy_end_to_end_headers(const std::vector<http::Header>& from, std::vector<http::Header>& to,
                             HeaderDirection direction) {
  std::set<std::string> listed;
  for (const auto& h : from) {
    if (!same_header_name(h.name, "connection") || !visible_ascii(h.value)) continue;
    std::string_view rest = h.value;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string name = lower(text::trim_white_space(rest.substr(0, comma)));
      if (!name.empty()) listed.insert(std::move(name));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const auto& h : from) {
    std::string name = lower(h.name);
    if (hop_by_hop(name) || listed.contains(name)) continue;
    if (direction == HeaderDirection::to_google && name == "content-length") continue;
    to.push_back(h);
  }
}

Task<std::expected<UpstreamResponse, RelayResponse>> forward_to_google(RelayShared& shared, GoogleRequest& in) {
  shared.to_google.fetch_add(1);
  UpstreamRequest request;
  request.method = in.method;
  copy_end_to_end_headers(in.headers, request.headers, HeaderDirection::to_google);
  std::string host(kDailyCloudCodeHost);
  if (auto named = named_host(in.uri, in.headers)) {
    for (const auto& h : shared.hosts) {
      if (h.size() == named->size() && same_header_name(h, *named)) host = h;
    }
  }
  request.url = "https://" + host + path_and_query(in.uri);
  request.body = std::move(in.body);
  UpstreamResult answer = std::unexpected(std::string("the relay has no Google client"));
  if (shared.google_client) answer = co_await shared.google_client->send(request);
  if (!answer) {
    std::string message = "TOLVARA Connect could not reach Google: " + answer.error();
    record_failure(shared, "google", std::nullopt, message);
    co_return std::unexpected(google_error_response(502, "UNAVAILABLE", message));
  }
  co_return std::move(*answer);
}

RelayResponse passthrough_response(UpstreamResponse answer) {
  RelayResponse out;
  out.status = answer.status;
  copy_end_to_end_headers(answer.headers, out.headers, HeaderDirection::to_antigravity);
  out.stream = std::move(answer.body);
  return out;
}

Task<RelayResponse> pass_to_google(RelayShared& shared, RelayRequest& request) {
  GoogleRequest google{std::move(request.method), std::move(request.uri), std::move(request.headers),
                       std::move(request.body)};
  auto answer = co_await forward_to_google(shared, google);
  if (!answer) co_return std::move(answer.error());
  co_return passthrough_response(std::move(*answer));
}

}  // namespace tolvara::antigravity
