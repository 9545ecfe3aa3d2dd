#include "antigravity/relay/http2.hpp"

#include <nghttp2/nghttp2.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "antigravity/relay/await.hpp"

namespace tolvara::antigravity {
namespace {

namespace asio = boost::asio;

constexpr std::uint32_t kMaxStreams = 200;
constexpr std::int32_t kWindow = 1'048'576;
constexpr std::uint32_t kMaxFrame = 16'384;
constexpr std::size_t kMaxHeaderList = 16'384;
constexpr std::size_t kSendBuffer = 409'600;
constexpr std::size_t kReadChunk = 64u << 10;
constexpr std::size_t kWriteBatch = 64u << 10;

// Wakes every task waiting on it. All users run on the connection's strand, so a task
// checks its condition and starts waiting without anything happening in between.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  Task<void> wait() { (void)co_await timer_.async_wait(kTuple); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), body_ready(ex), out_space(ex) {}

  std::int32_t id;
  std::string method, scheme, authority, path;
  std::vector<http::Header> headers;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;  // answered 431 without being handled

  // The request body: pieces received and not yet read; `unconsumed` of them still hold
  // the client's flow-control window.
  std::deque<std::string> body;
  std::size_t unconsumed = 0;
  bool body_end = false;
  bool reader_gone = false;
  // The client waits for "100 Continue" before it sends its body: it gets one when the
  // handler first waits for the body, unless some of the body came meanwhile.
  bool continue_due = false;

  // The answer body waiting to be framed.
  std::deque<std::string> out;
  std::size_t out_offset = 0;  // into out.front()
  std::size_t out_bytes = 0;
  bool out_end = false;

  bool closed = false;
  Signal body_ready;
  Signal out_space;
};

// HTTP/2 may carry the cookies in fields of their own; HTTP/1.1 upstream takes them as one
// field, joined with "; " where the first one was.
std::vector<http::Header> joined_cookies(const std::vector<http::Header>& headers) {
  std::vector<http::Header> out;
  std::size_t first = headers.size();
  for (const auto& h : headers) {
    if (h.name != "cookie") {
      out.push_back(h);
    } else if (first == headers.size()) {
      first = out.size();
      out.push_back(h);
    } else {
      out[first].value += "; " + h.value;
    }
  }
  return out;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<TlsStream> stream, RequestHandler handler, const asio::any_io_executor& ex)
      : ex_(ex), stream_(std::move(stream)), handler_(std::move(handler)), want_write_(ex), writer_done_(ex) {}
  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  Task<void> serve(std::string already_read);

  // For the request body readers.
  Task<BodyPiece> read_body(const std::shared_ptr<Stream>& s);
  void drop_body(Stream& s);

 private:
  bool start_session();
  // Each task keeps the connection alive for as long as it runs.
  static Task<void> write_loop(std::shared_ptr<Connection> self);
  static Task<void> run_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s);
  void finish();
  void consume(Stream& s, std::size_t n);
  void send_continue(Stream& s);

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
                       std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t read_answer(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                             nghttp2_data_source*, void*);

  Stream* stream_of(std::int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  asio::any_io_executor ex_;
  std::shared_ptr<TlsStream> stream_;
  RequestHandler handler_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Signal want_write_;
  Signal writer_done_;
  bool writer_running_ = false;
  bool dead_ = false;
};

class Http2Body : public BodyReader {
 public:
  Http2Body(std::shared_ptr<Connection> conn, std::shared_ptr<Stream> s) : conn_(std::move(conn)), s_(std::move(s)) {}
  ~Http2Body() override { conn_->drop_body(*s_); }
  Task<BodyPiece> read() override { return conn_->read_body(s_); }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Stream> s_;
};

bool Connection::start_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  // The window opens again only as handlers read: a client cannot push more than the
  // window into memory.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kWindow)},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrame},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderList)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kWindow) == 0;
}

Task<void> Connection::serve(std::string already_read) {
  if (!start_session()) co_return;
  writer_running_ = true;
  runtime::spawn_detached(ex_, write_loop(shared_from_this()));

  auto feed = [this](const char* data, std::size_t n) {
    ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    if (rv < 0) {
      // Say goodbye with the reason; the writer closes after sending it.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    }
    want_write_.notify();
    return rv >= 0;
  };

  std::array<char, kReadChunk> buf;
  bool reading = feed(already_read.data(), already_read.size());
  while (reading && !dead_ && nghttp2_session_want_read(session_)) {
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(buf), kTuple);
    if (ec) {
      finish();  // the client is gone: nothing more can be sent either
      break;
    }
    reading = feed(buf.data(), n);
  }
  while (writer_running_) co_await writer_done_.wait();
}

Task<void> Connection::write_loop(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  std::string batch;
  while (!c.dead_) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(c.session_, &data);
      if (n < 0) {
        c.finish();
        break;
      }
      if (n == 0) break;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (c.dead_) break;
    if (!batch.empty()) {
      auto [ec, n] = co_await asio::async_write(*c.stream_, asio::buffer(batch), kTuple);
      if (ec) c.finish();
      continue;
    }
    if (!nghttp2_session_want_read(c.session_) && !nghttp2_session_want_write(c.session_)) {
      c.finish();
      break;
    }
    co_await c.want_write_.wait();
  }
  c.writer_running_ = false;
  c.writer_done_.notify();
}

void Connection::finish() {
  if (dead_) return;
  dead_ = true;
  boost::system::error_code ignored;
  stream_->lowest_layer().close(ignored);
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->body_ready.notify();
    s->out_space.notify();
  }
  want_write_.notify();
}

void Connection::consume(Stream& s, std::size_t n) {
  if (n == 0 || dead_) return;
  s.unconsumed -= n;
  nghttp2_session_consume(session_, s.id, n);
  want_write_.notify();
}

Task<BodyPiece> Connection::read_body(const std::shared_ptr<Stream>& s) {
  for (;;) {
    if (!s->body.empty()) {
      std::string piece = std::move(s->body.front());
      s->body.pop_front();
      consume(*s, piece.size());
      co_return BodyPiece::data(std::move(piece));
    }
    if (s->body_end) co_return BodyPiece::end();
    if (s->closed || dead_) co_return BodyPiece::failed();
    send_continue(*s);
    co_await s->body_ready.wait();
  }
}

void Connection::send_continue(Stream& s) {
  if (!s.continue_due) return;
  s.continue_due = false;
  const nghttp2_nv status = {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                             const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
                             NGHTTP2_NV_FLAG_NONE};
  nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &status, 1, nullptr);
  want_write_.notify();
}

void Connection::drop_body(Stream& s) {
  s.reader_gone = true;
  s.body.clear();
  consume(s, s.unconsumed);
}

Task<void> Connection::run_stream(std::shared_ptr<Connection> self, std::shared_ptr<Stream> s) {
  Connection& c = *self;
  RelayRequest request;
  request.method = s->method;
  std::string authority = s->authority;
  if (authority.empty()) {
    for (const auto& h : s->headers) {
      if (same_header_name(h.name, "host")) authority = h.value;
    }
  }
  request.uri = (s->scheme.empty() ? std::string("https") : s->scheme) + "://" + authority + s->path;
  request.headers = joined_cookies(s->headers);
  request.body = std::make_unique<Http2Body>(self, s);

  RelayResponse answer;
  bool answered = true;
  try {
    answer = co_await c.handler_(std::move(request));
  } catch (const Panic&) {
    throw;
  } catch (const std::exception&) {
    answered = false;  // this stream's trouble ends this stream only
  }
  if (s->closed || c.dead_) co_return;
  if (!answered) {
    nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    c.want_write_.notify();
    co_return;
  }

  std::vector<std::string> names;
  std::vector<std::string> values;
  names.emplace_back(":status");
  values.push_back(std::to_string(answer.status));
  for (const auto& h : answer.headers) {
    if (connection_header(h.name)) continue;
    std::string name = h.name;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.push_back(std::move(name));
    values.push_back(h.value);
  }
  if (!has_header(answer.headers, "date")) {
    names.emplace_back("date");
    values.push_back(http_date());
  }
  std::vector<nghttp2_nv> nva;
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(names[i].data()),
                             reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
                             NGHTTP2_NV_FLAG_NONE});
  }

  bool bodiless = s->method == "HEAD" || answer.status == 204 || answer.status == 304;
  if (bodiless) {
    nghttp2_submit_response(c.session_, s->id, nva.data(), nva.size(), nullptr);
    c.want_write_.notify();
    co_return;
  }
  if (!answer.stream) {
    s->out_bytes = answer.body.size();
    if (!answer.body.empty()) s->out.push_back(std::move(answer.body));
    s->out_end = true;
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = s.get();
  provider.read_callback = read_answer;
  if (nghttp2_submit_response(c.session_, s->id, nva.data(), nva.size(), &provider) != 0) {
    nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
    c.want_write_.notify();
    co_return;
  }
  c.want_write_.notify();
  if (!answer.stream) co_return;

  for (;;) {
    // Hold the source back while the client is slow to take what is waiting.
    while (s->out_bytes >= kSendBuffer && !s->closed && !c.dead_) co_await s->out_space.wait();
    if (s->closed || c.dead_) co_return;
    BodyPiece piece;
    try {
      piece = co_await answer.stream->next();
    } catch (const Panic&) {
      throw;
    } catch (const std::exception&) {
      piece = BodyPiece::failed();
    }
    if (s->closed || c.dead_) co_return;
    if (piece.kind == BodyPiece::Kind::failed) {
      nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
      c.want_write_.notify();
      co_return;
    }
    if (piece.kind == BodyPiece::Kind::end) {
      s->out_end = true;
    } else if (!piece.bytes.empty()) {
      s->out_bytes += piece.bytes.size();
      s->out.push_back(std::move(piece.bytes));
    }
    nghttp2_session_resume_data(c.session_, s->id);
    c.want_write_.notify();
    if (s->out_end) co_return;
  }
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_shared<Stream>(frame->hd.stream_id, c->ex_);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, s.get());
  c->streams_[frame->hd.stream_id] = std::move(s);
  return 0;
}

int Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                          const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->stream_of(frame->hd.stream_id);
  if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers are not passed on
  if (s->headers_too_large) return 0;
  // The header list's size as the limit counts it: name, value and 32 per field. A longer
  // list is refused with 431 once it is complete; nothing more of it is kept.
  s->header_bytes += name_len + value_len + 32;
  if (s->header_bytes > kMaxHeaderList) {
    s->headers_too_large = true;
    s->headers.clear();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), name_len);
  std::string v(reinterpret_cast<const char*>(value), value_len);
  if (n == ":method") {
    s->method = std::move(v);
  } else if (n == ":scheme") {
    s->scheme = std::move(v);
  } else if (n == ":authority") {
    s->authority = std::move(v);
  } else if (n == ":path") {
    s->path = std::move(v);
  } else if (!n.starts_with(':')) {
    if (n == "expect" && same_header_name(v, "100-continue")) s->continue_due = true;
    s->headers.push_back({std::string(n), std::move(v)});
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto it = c->streams_.find(frame->hd.stream_id);
  if (it == c->streams_.end()) return 0;
  std::shared_ptr<Stream> s = it->second;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    s->body_end = true;
    s->body_ready.notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && s->headers_too_large) {
    s->reader_gone = true;  // its body, if any, is dropped as it comes
    std::string date = http_date();
    const nghttp2_nv nva[] = {
        {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
         const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("431")), 7, 3, NGHTTP2_NV_FLAG_NONE},
        {const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("date")),
         reinterpret_cast<std::uint8_t*>(date.data()), 4, date.size(), NGHTTP2_NV_FLAG_NONE},
    };
    if (nghttp2_submit_response(c->session_, s->id, nva, std::size(nva), nullptr) != 0) {
      nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_REFUSED_STREAM);
    }
    c->want_write_.notify();
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // Started once the library is done with this input, not from inside its callback.
    asio::post(c->ex_, [self = c->shared_from_this(), s]() mutable {
      auto ex = self->ex_;
      runtime::spawn_detached(ex, run_stream(std::move(self), std::move(s)));
    });
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* user) {
  auto* c = static_cast<Connection*>(user);
  Stream* s = c->stream_of(id);
  if (!s || s->reader_gone) {
    nghttp2_session_consume(session, id, len);
    return 0;
  }
  s->continue_due = false;  // it sends without waiting
  s->unconsumed += len;
  s->body.emplace_back(reinterpret_cast<const char*>(data), len);
  s->body_ready.notify();
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
  auto* c = static_cast<Connection*>(user);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  std::shared_ptr<Stream> s = std::move(it->second);
  c->streams_.erase(it);
  s->closed = true;
  s->body_ready.notify();
  s->out_space.notify();
  return 0;
}

int Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Connection*>(user);
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c->stream_of(frame->hd.stream_id);
  // The answer is complete while the client still sends: ask it to stop.
  if (s && !s->body_end) nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

ssize_t Connection::read_answer(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  std::size_t copied = 0;
  while (copied < length && !s->out.empty()) {
    std::string& front = s->out.front();
    std::size_t n = std::min(length - copied, front.size() - s->out_offset);
    std::memcpy(buf + copied, front.data() + s->out_offset, n);
    copied += n;
    s->out_offset += n;
    if (s->out_offset == front.size()) {
      s->out.pop_front();
      s->out_offset = 0;
    }
  }
  s->out_bytes -= copied;
  if (copied > 0 && s->out_bytes < kSendBuffer) s->out_space.notify();
  if (s->out.empty() && s->out_end) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(copied);
  }
  if (copied == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(copied);
}

}  // namespace

Task<void> serve_http2(std::shared_ptr<TlsStream> stream, std::string already_read, RequestHandler handler) {
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<Connection>(std::move(stream), std::move(handler), ex);
  co_await conn->serve(std::move(already_read));
}

}  // namespace tolvara::antigravity
