// The page embedded in the program: each file Brotli-compressed at build time, decoded
// when the webview asks for it, and served with the page's security policy.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvara::shell {

struct EmbeddedAsset {
  std::string_view path;        // absolute, "/index.html"
  std::string_view compressed;  // a Brotli stream
  std::size_t size;             // decoded size
};

// The generated table, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// The bridge script the shell injects into the page, unchanged.
std::string_view bridge_script();
// The 32 x 32 program icon as PNG bytes; empty when the build had none.
std::string_view window_icon_png();

// The security policy of every page the shell serves.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "connect-src ipc: http://ipc.localhost; font-src 'self' data:; object-src 'none'; base-uri 'none'; "
    "frame-src 'none'";

// The answer to one request of the page.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Looks a path up ("/" means "/index.html"; a query or fragment is not part of it).
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);
// The decoded bytes, or nothing when the stream is damaged.
std::optional<std::string> decode_asset(const EmbeddedAsset& asset);
std::string_view content_type_for(std::string_view path);

// What the app scheme answers for a path: the asset with its type and the policy header,
// or 404 (also carrying the policy).
AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

}  // namespace tolvara::shell
