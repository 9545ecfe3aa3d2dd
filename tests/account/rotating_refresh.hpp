// The service's token refresh as it rotates refresh tokens: each refresh answers a new pair
// (at-N, rt-N) and retires the token it was given; a retired or unknown token is refused
// with 401. What it was given is kept, so a test can tell whether a token went out twice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_service.hpp"

namespace tolvara::test {

class RotatingRefresh {
 public:
  static constexpr const char* kPath = "/api/v1/connect-app/refresh";

  // `valid` is the one refresh token the service takes at first. Each answer waits `delay`.
  // `on_refused` runs on the service's thread before a refusal is answered.
  RotatingRefresh(FakeService& service, std::string valid, std::chrono::milliseconds delay = {},
                  std::function<void(const std::string&)> on_refused = {})
      : state_(std::make_shared<State>()) {
    state_->valid = std::move(valid);
    service.on_request("POST", kPath, [state = state_, delay, on_refused](const RecordedRequest& request) {
      const json::Json body = request.json_body();
      const std::string given = body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()
                                    ? body["refresh_token"].get<std::string>()
                                    : std::string();
      std::unique_lock lock(state->mu);
      state->given.push_back(given);
      if (given.empty() || given != state->valid) {
        state->refused.push_back(given);
        lock.unlock();
        if (on_refused) on_refused(given);
        return Answer::error(401, "INVALID_REFRESH_TOKEN", "refresh token retired").after(delay);
      }
      const std::string n = std::to_string(++state->issued);
      state->valid = "rt-" + n;
      return Answer::data({{"access_token", "at-" + n}, {"refresh_token", "rt-" + n}, {"expires_in", 3600}})
          .after(delay);
    });
  }

  // Every refresh token the service was given, in order.
  std::vector<std::string> given() const {
    std::lock_guard lock(state_->mu);
    return state_->given;
  }
  std::vector<std::string> refused() const {
    std::lock_guard lock(state_->mu);
    return state_->refused;
  }
  // The token the service takes now: the one it issued last.
  std::string valid() const {
    std::lock_guard lock(state_->mu);
    return state_->valid;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::string valid;
    std::vector<std::string> given;
    std::vector<std::string> refused;
    int issued = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tolvara::test
