// The relay's certificates in a real TLS handshake: a loopback server offers server.pem,
// and a client that trusts only ca.pem checks the host name it asked for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "antigravity/ca.hpp"
#include "antigravity/redirected_hosts.hpp"
#include "openssl_cli.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace tolvara;
using namespace tolvara::antigravity;
using test::TempDir;

namespace {

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;

Ctx server_context(const fs::path& cert, const fs::path& key) {
  Ctx ctx(SSL_CTX_new(TLS_server_method()));
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

// A TLS server on 127.0.0.1 that completes handshakes and says "ok".
struct TlsServer {
  Ctx ctx;
  test::LoopbackServer server;

  explicit TlsServer(Ctx c)
      : ctx(std::move(c)), server([this](test::Conn& conn) {
          SSL* ssl = SSL_new(ctx.get());
          SSL_set_fd(ssl, conn.fd());
          if (SSL_accept(ssl) == 1) {
            SSL_write(ssl, "ok", 2);
            SSL_shutdown(ssl);
          }
          SSL_free(ssl);
          ERR_clear_error();
        }) {}
};

struct Outcome {
  bool connected = false;
  long verify_result = -1;
  std::string said;
};

Outcome connect_as(int port, const std::string& host, const fs::path& trusted) {
  Outcome out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  Ctx ctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  EXPECT_EQ(SSL_CTX_load_verify_locations(ctx.get(), trusted.c_str(), nullptr), 1);
  SSL* ssl = SSL_new(ctx.get());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, host.c_str());
  SSL_set1_host(ssl, host.c_str());
  out.connected = SSL_connect(ssl) == 1;
  out.verify_result = SSL_get_verify_result(ssl);
  if (out.connected) {
    char buf[8] = {};
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n > 0) out.said.assign(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::close(fd);
  return out;
}

}  // namespace

TEST(RelayCertificateHandshake, EachRedirectedHostIsTrustedThroughCaPemAlone) {
  TempDir dir;
  ASSERT_TRUE(ensure_ca(dir.path(), std::chrono::system_clock::now(), true));
  TlsServer relay(server_context(dir / "server.pem", dir / "server.key"));

  for (std::string_view host : kRedirectedHosts) {
    Outcome o = connect_as(relay.server.port(), std::string(host), dir / "ca.pem");
    EXPECT_TRUE(o.connected) << host;
    EXPECT_EQ(o.verify_result, X509_V_OK) << host;
    EXPECT_EQ(o.said, "ok") << host;
  }

  Outcome wrong_name = connect_as(relay.server.port(), "localhost", dir / "ca.pem");
  EXPECT_FALSE(wrong_name.connected);
  EXPECT_EQ(wrong_name.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);

  // Another authority's certificate does not vouch for this relay.
  TempDir other;
  ASSERT_TRUE(ensure_ca(other.path(), std::chrono::system_clock::now(), true));
  Outcome stranger = connect_as(relay.server.port(), std::string(kDailyCloudCodeHost), other / "ca.pem");
  EXPECT_FALSE(stranger.connected);
  EXPECT_NE(stranger.verify_result, X509_V_OK);
}

TEST(RelayCertificateHandshake, NameOutsideTheConstraintsFails) {
  TempDir dir;
  ASSERT_TRUE(ensure_ca(dir.path(), std::chrono::system_clock::now(), true));
  // A certificate that ca.key signed for another name: the authority's name constraints
  // keep it from being trusted even though the signature is good.
  test::sign_foreign_leaf(dir.path(), "accounts.example.com", dir.path(), "foreign");
  TlsServer foreign(server_context(dir / "foreign.pem", dir / "foreign.key"));
  Outcome o = connect_as(foreign.server.port(), "accounts.example.com", dir / "ca.pem");
  EXPECT_FALSE(o.connected);
  EXPECT_EQ(o.verify_result, X509_V_ERR_PERMITTED_VIOLATION);
}
