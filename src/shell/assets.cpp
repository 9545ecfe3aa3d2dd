#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tolvara::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> decode_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t n = out.size();
  auto rc = BrotliDecoderDecompress(asset.compressed.size(), reinterpret_cast<const uint8_t*>(asset.compressed.data()),
                                    &n, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != asset.size) return std::nullopt;
  return out;
}

std::string_view content_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html";
  if (ends(".js") || ends(".mjs")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".png")) return "image/png";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".webp")) return "image/webp";
  if (ends(".json")) return "application/json";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

AssetResponse serve_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  AssetResponse r;
  r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  const EmbeddedAsset* asset = find_asset(table, path);
  std::optional<std::string> body;
  if (asset) body = decode_asset(*asset);
  if (!body) {
    r.status = asset ? 500 : 404;
    r.content_type = "text/plain";
    r.body = asset ? "damaged asset" : "not found";
    return r;
  }
  r.content_type = std::string(content_type_for(asset->path));
  r.body = std::move(*body);
  return r;
}

}  // namespace tolvara::shell
