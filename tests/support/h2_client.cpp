#include "support/h2_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace tolvara::test {

struct H2Client::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  std::int32_t stream = -1;

  ~Impl() {
    if (session) nghttp2_session_del(session);
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

struct H2ClientCallbacks {
  static ssize_t send(nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) {
    auto* c = static_cast<H2Client*>(user);
    int n = SSL_write(c->impl_->ssl, data, static_cast<int>(len));
    if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    return n;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                       const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user) {
    auto* c = static_cast<H2Client*>(user);
    if (frame->hd.stream_id != c->impl_->stream) return 0;
    if (std::string_view(reinterpret_cast<const char*>(name), name_len) == ":status") {
      c->status_ = std::stoi(std::string(reinterpret_cast<const char*>(value), value_len));
    }
    return 0;
  }
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* c = static_cast<H2Client*>(user);
    if (id != c->impl_->stream) return 0;
    c->received_ += len;
    if (c->body_.size() < (1u << 20)) c->body_.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* c = static_cast<H2Client*>(user);
    if (id == c->impl_->stream) c->done_ = true;
    return 0;
  }
  static ssize_t upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                        nghttp2_data_source*, void* user) {
    auto* c = static_cast<H2Client*>(user);
    std::uint64_t n = std::min<std::uint64_t>(length, *c->upload_left_);
    std::memset(buf, 'u', n);
    *c->upload_left_ -= n;
    c->uploaded_ += n;
    if (*c->upload_left_ == 0) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(Options options) : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  Impl& i = *impl_;
  i.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options_.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(i.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;

  i.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(i.ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(i.ctx, options_.ca_file.c_str(), nullptr);
  static const unsigned char alpn[] = "\x02h2";
  SSL_CTX_set_alpn_protos(i.ctx, alpn, sizeof alpn - 1);
  i.ssl = SSL_new(i.ctx);
  SSL_set_fd(i.ssl, i.fd);
  SSL_set_tlsext_host_name(i.ssl, options_.host.c_str());
  SSL_set1_host(i.ssl, options_.host.c_str());
  if (SSL_connect(i.ssl) != 1) {
    ERR_clear_error();
    return;
  }

  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, H2ClientCallbacks::send);
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2ClientCallbacks::on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2ClientCallbacks::on_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, options_.take_data ? 0 : 1);
  nghttp2_session_client_new2(&i.session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(i.session, NGHTTP2_FLAG_NONE, nullptr, 0);
  connected_ = true;
}

H2Client::~H2Client() = default;

void H2Client::start(const std::string& method, const std::string& path, std::optional<std::uint64_t> upload_bytes,
                     bool declare_length) {
  std::string authority = options_.host + ":" + std::to_string(options_.port);
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  const std::string m = ":method", s = ":scheme", https = "https", p = ":path", a = ":authority";
  std::vector<nghttp2_nv> headers = {nv(m, method), nv(s, https), nv(p, path), nv(a, authority)};
  const std::string length_name = "content-length", length = std::to_string(upload_bytes.value_or(0));
  if (upload_bytes && declare_length) headers.push_back(nv(length_name, length));
  upload_left_ = upload_bytes;
  nghttp2_data_provider provider{};
  provider.read_callback = H2ClientCallbacks::upload;
  impl_->stream = nghttp2_submit_request(impl_->session, nullptr, headers.data(), headers.size(),
                                         upload_bytes ? &provider : nullptr, nullptr);
}

bool H2Client::run(int quiet_ms) {
  Impl& i = *impl_;
  while (!done_) {
    while (nghttp2_session_want_write(i.session)) {
      if (nghttp2_session_send(i.session) != 0) return false;
      if (!nghttp2_session_want_write(i.session)) break;
    }
    if (SSL_pending(i.ssl) == 0) {
      pollfd p{i.fd, POLLIN, 0};
      if (::poll(&p, 1, quiet_ms) <= 0) return false;  // nothing moved
    }
    char buf[16384];
    int n = SSL_read(i.ssl, buf, sizeof buf);
    if (n <= 0) return false;
    if (nghttp2_session_mem_recv(i.session, reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)) < 0) {
      return false;
    }
  }
  return true;
}

}  // namespace tolvara::test
