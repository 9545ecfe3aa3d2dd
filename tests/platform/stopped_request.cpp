// One request, for a test that stops this process while the answer comes in: a GET of
// http://127.0.0.1:<port>/slow with the whole request's limit <limit ms>, sent as the
// program sends its requests (on its task runner, no proxy). Exits 0 when the answer is
// 200 "ok", 2 for another answer, 3 when the request ran out of time, 4 for another error.
//   stopped_request <port> <limit ms>
#include <sys/prctl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/http.hpp"
#include "platform/runtime.hpp"

using namespace tolvara;
namespace asio = boost::asio;

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test killed while this process is stopped takes it along
  const std::string url = std::string("http://127.0.0.1:") + argv[1] + "/slow";
  runtime::TaskRunner runner(1);
  http::ClientOptions opt;
  opt.proxy = http::ProxySettings::none();
  opt.timeout = std::chrono::milliseconds(std::atol(argv[2]));
  http::Client client(std::move(opt));
  auto r = asio::co_spawn(runner.executor(), client.send({.url = url}), asio::use_future).get();
  if (r) return r->status == 200 && r->body == "ok" ? 0 : 2;
  return r.error().kind == http::ErrorKind::timeout ? 3 : 4;
}
