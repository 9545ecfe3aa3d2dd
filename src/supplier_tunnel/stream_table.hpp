// The requests of one online connection: admitting the service's streams, collecting their
// bodies, starting a request task for each complete one, cancelling, and counting them when
// their tasks are done. The connection owns it and sends what it answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "supplier_tunnel/forward.hpp"
#include "supplier_tunnel/run_config.hpp"
#include "supplier_tunnel/status.hpp"

namespace tolvara::supplier_tunnel {

struct StreamTableSetup {
  url::Url local_url;
  std::optional<std::string> local_key;
  std::string protocol;  // the welcome's
  std::uint64_t max_request_bytes = default_max_request_bytes;
  Duration idle_limit = answer_idle_limit;
};

class StreamTable {
 public:
  StreamTable(StreamTableSetup setup, SharedTunnelStatus& status, RunFlags& flags, asio::any_io_executor ex,
              std::shared_ptr<LocalHttpClient> client, std::shared_ptr<WriterChannel> writer);
  StreamTable(const StreamTable&) = delete;
  StreamTable& operator=(const StreamTable&) = delete;

  // One frame of the service; the frames that answer it at once (refusals).
  std::vector<TunnelFrame> on_frame(TunnelFrame frame);
  // A request task's done note; a stale one (its stream id reused since) changes nothing.
  void on_done(const WriterItem::Done& done);

  std::size_t size() const { return entries_.size(); }
  // Drops every request: running tasks are cancelled, collected bodies discarded.
  void clear() { entries_.clear(); }

 private:
  struct Collecting {
    OpenHead head;
    url::Url target;
    std::string body;
  };
  struct Running {
    CancelSender cancel;
  };
  struct Entry {
    std::uint64_t seq = 0;
    std::variant<Collecting, Running> state;
  };

  std::vector<TunnelFrame> on_open(std::uint32_t stream, OpenHead head);
  std::vector<TunnelFrame> on_chunk(std::uint32_t stream, std::string bytes);
  void on_end(std::uint32_t stream);
  void update_in_flight();

  StreamTableSetup setup_;
  SharedTunnelStatus& status_;
  RunFlags& flags_;
  asio::any_io_executor ex_;
  std::shared_ptr<LocalHttpClient> client_;
  std::shared_ptr<WriterChannel> writer_;
  std::map<std::uint32_t, Entry> entries_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace tolvara::supplier_tunnel
