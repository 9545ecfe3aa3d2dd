#include "openssl_cli.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "support/temp_home.hpp"

namespace tolvara::test {

CommandRun run_command(const std::string& command) {
  CommandRun run;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed");
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) run.output.append(buf.data(), n);
  int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void sign_foreign_leaf(const std::filesystem::path& folder, const std::string& host, const std::filesystem::path& out,
                       const std::string& stem) {
  auto pem = out / (stem + ".pem");
  auto key = out / (stem + ".key");
  auto csr = out / (stem + ".csr");
  auto ext = out / (stem + ".ext");
  write_text(ext, "subjectAltName=DNS:" + host + "\nextendedKeyUsage=serverAuth\n");
  CommandRun req = run_command("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                               quoted(key) + " -subj /CN=" + host + " -out " + quoted(csr));
  if (req.status != 0) throw std::runtime_error("openssl req: " + req.output);
  CommandRun sign = run_command("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(folder / "ca.pem") +
                                " -CAkey " + quoted(folder / "ca.key") + " -set_serial 7 -days 30 -extfile " +
                                quoted(ext) + " -out " + quoted(pem));
  if (sign.status != 0) throw std::runtime_error("openssl x509 -req: " + sign.output);
}

}  // namespace tolvara::test
