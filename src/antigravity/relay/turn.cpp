#include "antigravity/relay/turn.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include <boost/asio/post.hpp>

#include "antigravity/model_list.hpp"
#include "antigravity/models.hpp"
#include "antigravity/relay/google.hpp"
#include "antigravity/relay/relay_log.hpp"
#include "antigravity/turn_rules.hpp"
#include "platform/files.hpp"

namespace tolvara::antigravity {
namespace {

using Clock = std::chrono::steady_clock;

RelayResponse too_large() {
  return google_error_response(413, "INVALID_ARGUMENT", "TOLVARA Connect: this request is too large for the relay.");
}

RelayResponse broke_off() {
  return google_error_response(502, "UNAVAILABLE", "TOLVARA Connect: Google's answer broke off.");
}

// A turn of many megabytes leaves what it was read into with the allocator once it lets go
// of it: the value of a turn of many small parts is a few times the turn's size in small
// blocks, kept in the arena of the worker that read it (each worker has its own) for
// blocks to come, so the relay would stay at the size of the largest turns it has seen.
// After such a turn the free pages go back to the system, on the blocking pool (a pass over
// a large heap takes milliseconds); turns that end together share one pass.
constexpr std::size_t kGiveBackFrom = 8u << 20;

void give_back_free_memory() {
#ifdef __GLIBC__
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  boost::asio::post(runtime::blocking_pool(), [] {
    pending.store(false);
    ::malloc_trim(0);
  });
#endif
}

// Gives the free memory back when the road it is made in ends (made first, it goes last),
// when the road read that much.
class GiveBackAfter {
 public:
  GiveBackAfter() = default;
  GiveBackAfter(const GiveBackAfter&) = delete;
  GiveBackAfter& operator=(const GiveBackAfter&) = delete;
  ~GiveBackAfter() {
    if (large_) give_back_free_memory();
  }
  void read(std::size_t bytes) { large_ = large_ || bytes >= kGiveBackFrom; }

 private:
  bool large_ = false;
};

// Read lean: a turn may be a hundred MiB, and holds its parsed form beside its bytes.
std::optional<json::Json> parse_json(std::string_view bytes) {
  return json::parse_lean(bytes, json::RepeatedMembers::last_counts);
}

// A body that says it is longer than the limit is refused before any of it is read.
bool declared_over(const RelayRequest& request, std::size_t limit) {
  auto declared = content_length_of(request.headers);
  return declared && *declared > limit;
}

// A whole answer with Google's status and headers (less its length: the server frames it).
RelayResponse whole_answer(int status, const std::vector<http::Header>& headers, std::string body) {
  RelayResponse out;
  out.status = status;
  copy_end_to_end_headers(headers, out.headers, HeaderDirection::to_antigravity);
  std::erase_if(out.headers, [](const http::Header& h) { return same_header_name(h.name, "content-length"); });
  out.body = std::move(body);
  return out;
}

// What a turn knows once it has read its request.
struct Turn {
  std::string method;
  std::string uri;
  std::vector<http::Header> headers;
  std::shared_ptr<const std::string> body;  // shared with the requests that carry it on
  bool streamed = false;
  Clock::time_point started;
  RelayConfig config;
  std::optional<json::Json> parsed;
  std::string resolved;
  std::string raw;
  std::optional<std::string> target;
  std::optional<std::string_view> effort;
  bool google_quota = false;
};

// The turn as it came, to Google; recorded under its model when it names one.
GoogleRequest google_request_of(const Turn& turn) { return {turn.method, turn.uri, turn.headers, turn.body}; }

Task<RelayResponse> turn_to_google(RelayShared& shared, const Turn& turn, bool recorded) {
  GoogleRequest request = google_request_of(turn);
  auto answer = co_await forward_to_google(shared, request);
  int status = answer ? answer->status : answer.error().status;
  if (recorded && !turn.resolved.empty()) {
    record_turn(shared, turn.resolved, std::nullopt, status, false, turn.started);
  }
  if (!answer) co_return std::move(answer.error());
  co_return passthrough_response(std::move(*answer));
}

std::optional<std::string> quota_fallback_of(const Turn& turn) {
  const RelayConfig& c = turn.config;
  if (!c.quota_fallback || c.paused || turn.target || !turn.parsed || !c.key_secret) return std::nullopt;
  if (turn.resolved.empty() || turn.resolved.starts_with("tab_")) return std::nullopt;
  return c.quota_fallback;
}

// The quota fallback: the turn gets the fallback as its target, or is finished here.
Task<std::optional<RelayResponse>> quota_fallback_step(RelayShared& shared, Turn& turn) {
  auto fallback = quota_fallback_of(turn);
  if (!fallback) co_return std::nullopt;
  if (is_out_of_quota(shared, turn.resolved)) {
    turn.google_quota = true;
    turn.target = fallback;
    co_return std::nullopt;
  }
  GoogleRequest request = google_request_of(turn);
  auto answer = co_await forward_to_google(shared, request);
  if (!answer) {
    record_turn(shared, turn.resolved, std::nullopt, answer.error().status, false, turn.started);
    co_return std::move(answer.error());
  }
  if (answer->status != 429) {
    record_turn(shared, turn.resolved, std::nullopt, answer->status, false, turn.started);
    co_return passthrough_response(std::move(*answer));
  }
  auto collected = co_await collect_answer_body(*answer->body, kCollectedAnswerCap);
  std::string bytes = collected ? std::move(*collected) : std::string();
  std::optional<Delay> delay;
  if (auto decoded = decode_body(answer->headers, bytes, kQuotaBodyLimit)) delay = parse_quota_error(429, *decoded);
  if (delay) {
    mark_out_of_quota(shared, turn.resolved, *delay);
    relay_log("Google's quota for " + turn.resolved + " is used up: its turns go to " + *fallback);
    turn.google_quota = true;
    turn.target = fallback;
    co_return std::nullopt;
  }
  record_turn(shared, turn.resolved, std::nullopt, 429, false, turn.started);
  co_return whole_answer(429, answer->headers, std::move(bytes));
}

// A refused service address is logged with its first turn, not with every turn after it.
void note_refused_origin(RelayShared& shared, const std::optional<std::string>& refused, const std::string& used) {
  {
    std::lock_guard lock(shared.refused_mu);
    if (shared.refused_logged == refused) return;
    shared.refused_logged = refused;
  }
  if (refused) {
    relay_log("the service address " + *refused +
              " is refused: plain http only to a loopback address of this computer; turns go to " + used);
  }
}

}  // namespace

bool is_out_of_quota(RelayShared& shared, std::string_view model) {
  auto now = shared.clock.monotonic();
  std::lock_guard lock(shared.quota_mu);
  std::erase_if(shared.out_of_quota, [now](const auto& entry) { return entry.second <= now; });
  return shared.out_of_quota.contains(std::string(model));
}

void mark_out_of_quota(RelayShared& shared, std::string_view model, Delay delay) {
  using namespace std::chrono;
  Clock::duration wait;
  if (delay == Delay{}) {
    wait = seconds(600);
  } else if (delay > Delay{1800, 0}) {
    wait = seconds(1800);
  } else {
    wait = duration_cast<Clock::duration>(seconds(delay.seconds) + nanoseconds(delay.nanos));
  }
  auto reset = shared.clock.monotonic() + wait;
  std::lock_guard lock(shared.quota_mu);
  shared.out_of_quota[std::string(model)] = reset;
}

Task<RelayResponse> model_turn(RelayShared& shared, RelayRequest& request, bool streamed) {
  GiveBackAfter give_back;
  Turn turn;
  turn.started = shared.clock.monotonic();
  if (declared_over(request, kTurnBodyLimit)) co_return too_large();
  auto body = co_await collect_request_body(*request.body, kTurnBodyLimit, content_length_of(request.headers));
  if (!body) co_return too_large();
  give_back.read(body->size());
  turn.method = std::move(request.method);
  turn.uri = std::move(request.uri);
  turn.headers = std::move(request.headers);
  turn.body = std::make_shared<const std::string>(std::move(*body));
  turn.streamed = streamed;
  turn.config = current_relay_config(shared);

  if (body_coding(turn.headers) == BodyCoding::none) {
    turn.parsed = parse_json(*turn.body);  // read where it is: a large turn is not copied
  } else if (auto decoded = decode_body(turn.headers, *turn.body, kTurnBodyLimit)) {
    give_back.read(decoded->size());
    turn.parsed = parse_json(*decoded);
  }
  if (turn.parsed) {
    std::string_view path = uri_path(turn.uri);
    turn.raw = model_from_request(*turn.parsed, path).value_or("");
    turn.resolved = resolve_tiered_model(*turn.parsed, path).value_or("");
  }

  auto listed = match_listed_model(turn.config.listed, turn.resolved);
  if (!listed) listed = match_listed_model(turn.config.listed, turn.raw);
  if (listed) {
    turn.target = listed->model;
    turn.effort = listed->effort;
  }
  if (turn.config.paused) {
    if (listed) {
      record_turn(shared, turn.resolved, std::nullopt, 400, false, turn.started);
      co_return google_error_response(
          400, "FAILED_PRECONDITION",
          "TOLVARA Connect is paused: pick a Google model, or resume it in TOLVARA Connect.");
    }
    turn.target.reset();
  } else if (!listed) {
    RenamedModels renamed;
    {
      std::shared_lock lock(shared.renamed_mu);
      renamed = shared.renamed;
    }
    turn.target = map_model(turn.config.models, renamed, turn.resolved, turn.raw);
  }

  if (auto finished = co_await quota_fallback_step(shared, turn)) co_return std::move(*finished);

  if (!turn.target || !turn.parsed) {
    turn.parsed.reset();  // the bytes go as they came
    co_return co_await turn_to_google(shared, turn, true);
  }
  if (!turn.config.key_secret) {
    co_return google_error_response(401, "UNAUTHENTICATED",
                                    "TOLVARA Connect: choose an TOLVARA key for Antigravity in the app.");
  }
  auto service_request = rewrite_envelope(std::move(*turn.parsed), *turn.target);
  turn.parsed.reset();
  if (!service_request) co_return co_await turn_to_google(shared, turn, false);
  // From here on the turn goes to the service: what it came with is let go before its
  // new body is written out.
  turn.body.reset();
  if (turn.effort) rewrite_thinking_config(*service_request, *turn.effort);

  shared.to_tolvara.fetch_add(1);
  std::string_view method = streamed ? "streamGenerateContent" : "generateContent";
  UpstreamRequest out;
  out.method = "POST";
  std::string base = service_base_url(turn.config.api_url, shared.service_origin);
  note_refused_origin(shared, refused_plain_http(turn.config.api_url), base);
  out.url = base + "/v1/code-assist/" + std::string(method);
  out.headers = {{"authorization", "Bearer " + *turn.config.key_secret},
                 {"accept", streamed ? "text/event-stream" : "application/json"},
                 {"content-type", "application/json"}};
  out.body = json::compact_exact(*service_request);
  service_request.reset();
  UpstreamResult answer = std::unexpected(std::string("the relay has no service client"));
  if (shared.tolvara_client) answer = co_await shared.tolvara_client->send(out);
  if (!answer) {
    std::string message = "TOLVARA Connect could not reach TOLVARA: " + answer.error();
    record_failure(shared, "tolvara", std::nullopt, message);
    record_turn(shared, turn.resolved, turn.target, std::nullopt, turn.google_quota, turn.started);
    co_return google_error_response(503, "UNAVAILABLE", message);
  }
  if (answer->status < 200 || answer->status > 299) record_failure(shared, "tolvara", answer->status, *turn.target);
  record_turn(shared, turn.resolved, turn.target, answer->status, turn.google_quota, turn.started);
  co_return passthrough_response(std::move(*answer));
}

bool store_listing(RelayShared& shared, json::Json record) {
  auto without_at = [](json::Json r) {
    if (r.is_object()) r.erase("at");
    return r;
  };
  std::lock_guard lock(shared.listing_mu);
  bool changed = !shared.listing || without_at(*shared.listing) != without_at(record);
  shared.listing = std::move(record);
  return changed;
}

namespace {

std::string debug_text(const Injected& injected) {
  std::string skipped;
  for (const auto& s : injected.skipped) skipped += (skipped.empty() ? "" : ", ") + json::compact(json::Json(s));
  return "Some(added: " + std::to_string(injected.added) + ", skipped: [" + skipped +
         "], template: " + json::compact(json::Json(injected.template_id)) + ")";
}

json::Json listing_error(RelayShared& shared, std::string_view error) {
  json::Json record = json::Json::object();
  record["at"] = shared.clock.unix_now();
  record["added"] = 0;
  record["error"] = std::string(error);
  return record;
}

}  // namespace

Task<RelayResponse> model_list(RelayShared& shared, RelayRequest& request) {
  GiveBackAfter give_back;
  if (declared_over(request, kModelListLimit)) co_return too_large();
  auto body = co_await collect_request_body(*request.body, kModelListLimit);
  if (!body) co_return too_large();
  GoogleRequest google{std::move(request.method), std::move(request.uri), std::move(request.headers), std::move(*body)};
  auto answer = co_await forward_to_google(shared, google);
  if (!answer) co_return std::move(answer.error());
  auto bytes = co_await collect_answer_body(*answer->body, kCollectedAnswerCap);
  if (!bytes) co_return broke_off();
  give_back.read(bytes->size());

  RelayConfig config = current_relay_config(shared);
  bool wanted = config.list_tolvara && !config.paused && !config.listed.empty();
  std::optional<json::Json> parsed;
  if (answer->status >= 200 && answer->status <= 299) {
    if (auto decoded = decode_body(answer->headers, *bytes, kModelListLimit)) {
      give_back.read(decoded->size());
      parsed = parse_json(*decoded);
    }
  }
  if (parsed) {
    auto seen = seen_models_from_answer(*parsed);
    if (!seen.empty()) {
      RenamedModels renamed = renamed_from_answer(*parsed);
      {
        std::unique_lock lock(shared.renamed_mu);
        shared.renamed = renamed;
      }
      save_seen_models(shared.dir, seen, renamed);
    }
    if (wanted) {
      auto injected = inject_models(*parsed, config.listed, config.listed_note);
      json::Json record;
      if (injected) {
        record = json::Json::object();
        record["at"] = shared.clock.unix_now();
        record["added"] = injected->added;
        record["skipped"] = injected->skipped;
        record["template"] = injected->template_id;
      } else {
        record = listing_error(shared, "Antigravity's list has no model to copy");
      }
      if (store_listing(shared, std::move(record))) {
        relay_log("Antigravity's model list: " + (injected ? debug_text(*injected) : std::string("None")));
      }
      if (injected) {
        std::string rewritten = json::compact(*parsed);
        (void)files::write_atomic(shared.dir / "listing.json", rewritten);
        RelayResponse out;
        out.status = answer->status;
        copy_end_to_end_headers(answer->headers, out.headers, HeaderDirection::to_antigravity);
        std::erase_if(out.headers, [](const http::Header& h) {
          return same_header_name(h.name, "content-encoding") || same_header_name(h.name, "content-length") ||
                 same_header_name(h.name, "content-type");
        });
        out.headers.push_back({"content-type", "application/json; charset=UTF-8"});
        out.body = std::move(rewritten);
        co_return out;
      }
    }
  } else if (wanted) {
    if (store_listing(shared, listing_error(shared, "Antigravity's list could not be read"))) {
      relay_log("Antigravity's model list could not be read: no TOLVARA models added");
    }
  }
  co_return whole_answer(answer->status, answer->headers, std::move(*bytes));
}

}  // namespace tolvara::antigravity
