#include "supplier_tunnel/stream_table.hpp"

namespace tolvara::supplier_tunnel {

StreamTable::StreamTable(StreamTableSetup setup, SharedTunnelStatus& status, RunFlags& flags, asio::any_io_executor ex,
                         std::shared_ptr<LocalHttpClient> client, std::shared_ptr<WriterChannel> writer)
    : setup_(std::move(setup)),
      status_(status),
      flags_(flags),
      ex_(std::move(ex)),
      client_(std::move(client)),
      writer_(std::move(writer)) {}

void StreamTable::update_in_flight() { set_in_flight(status_, static_cast<std::uint32_t>(entries_.size())); }

std::vector<TunnelFrame> StreamTable::on_frame(TunnelFrame frame) {
  const std::uint32_t s = frame.stream;
  if (auto* open = std::get_if<OpenHead>(&frame.payload)) return on_open(s, std::move(*open));
  if (auto* chunk = std::get_if<RequestChunk>(&frame.payload)) return on_chunk(s, std::move(chunk->bytes));
  if (std::holds_alternative<RequestEnd>(frame.payload)) {
    on_end(s);
  } else if (std::holds_alternative<Cancel>(frame.payload)) {
    if (entries_.erase(s) > 0) update_in_flight();
  }
  // Answer kinds travel the other way: ignored.
  return {};
}

std::vector<TunnelFrame> StreamTable::on_open(std::uint32_t s, OpenHead head) {
  if (entries_.contains(s)) return {};
  if (flags_.paused.load()) return fail_reply(status_, s, "paused", "selling is paused");
  const std::uint32_t limit = flags_.max_concurrency.load();
  if (entries_.size() >= limit) {
    return fail_reply(status_, s, "busy", std::to_string(limit) + " requests already running");
  }
  auto target = local_request_target(head.method, head.path, setup_.local_url);
  if (!target) return fail_reply(status_, s, "path_refused", "this path is not served through the tunnel");
  entries_.emplace(s, Entry{next_seq_++, Collecting{std::move(head), std::move(*target), {}}});
  update_in_flight();
  return {};
}

std::vector<TunnelFrame> StreamTable::on_chunk(std::uint32_t s, std::string bytes) {
  auto it = entries_.find(s);
  if (it == entries_.end()) return {};
  auto* collecting = std::get_if<Collecting>(&it->second.state);
  if (!collecting) return {};
  if (collecting->body.size() + bytes.size() > setup_.max_request_bytes) {
    entries_.erase(it);
    update_in_flight();
    return fail_reply(status_, s, "local_error", "the request is too large");
  }
  collecting->body += bytes;
  return {};
}

void StreamTable::on_end(std::uint32_t s) {
  auto it = entries_.find(s);
  if (it == entries_.end()) return;
  auto* collecting = std::get_if<Collecting>(&it->second.state);
  if (!collecting) return;
  ServeRequest request;
  request.stream = s;
  request.seq = it->second.seq;
  request.method = collecting->head.method;
  request.target = std::move(collecting->target);
  request.headers = local_request_headers(collecting->head.headers, setup_.protocol, setup_.local_key);
  request.body = std::move(collecting->body);
  request.deadline = request_deadline(collecting->head.timeout_ms);
  it->second.state = Running{spawn_request(ex_, std::move(request), client_, writer_, setup_.idle_limit)};
}

void StreamTable::on_done(const WriterItem::Done& done) {
  auto it = entries_.find(done.stream);
  if (it == entries_.end() || it->second.seq != done.seq) return;
  if (auto* running = std::get_if<Running>(&it->second.state)) running->cancel.disarm();
  entries_.erase(it);
  const auto n = static_cast<std::uint32_t>(entries_.size());
  status_.update([&](TunnelStatus& st) {
    st.in_flight = n;
    if (done.ok)
      st.served += 1;
    else
      st.failed += 1;
  });
}

}  // namespace tolvara::supplier_tunnel
