// The fake service as a process of its own, for tests that run the whole program: it answers
// sign-in with a code, the account's keys and the supplier account the Sell screen reads,
// prints its origin on one line, and ends when its standard input closes. The models a
// seller reports are written to standard error, one line per report.
#include <iostream>
#include <string>

#include "platform/json.hpp"
#include "support/fake_service.hpp"

namespace json = tolvara::json;
using tolvara::test::Answer;
using tolvara::test::FakeService;

int main() {
  FakeService service;
  json::Json tokens = json::Json::object();
  tokens["access_token"] = "access-token-for-tests";
  tokens["refresh_token"] = "refresh-token-for-tests";
  tokens["expires_in"] = 3600;
  service.on("POST", "/api/v1/connect-app/token", Answer::data(tokens));

  json::Json key = json::Json::object();
  key["id"] = "5b0e8f3c-1d2a-4c5b-8e6f-7a8b9c0d1e2f";
  key["name"] = "Work laptop";
  key["key_prefix"] = "tv-0123456789abcdef-abc123";
  key["status"] = "active";
  json::Json revoked = key;
  revoked["id"] = "6c1f9a4d-2e3b-4d6c-9f70-8b9cad1e2f30";
  revoked["name"] = "Old key";
  revoked["key_prefix"] = "tv-fedcba9876543210-zzz999";
  revoked["status"] = "revoked";
  service.on("GET", "/api/v1/keys", Answer::data(json::Json::array({key, revoked})));

  // A supplier with one approved tunnel source, not connected, and two days of earnings.
  const std::string source_id = "7d2e4f60-3a1b-4c8d-9e0f-1a2b3c4d5e6f";
  json::Json eligibility = json::Json::object();
  for (const char* name : {"email_verified", "mfa_enabled", "payout_account", "deposit_ready", "wallet_covers_deposit",
                           "terms_current"}) {
    eligibility[name] = true;
  }
  json::Json program = json::Json::object();
  program["program_enabled"] = true;
  program["tunnel_enabled"] = true;
  program["profile"] = json::Json{{"id", "supplier-1"}, {"status", "active"}};
  program["currency"] = "USD";
  program["stats"] = json::Json{{"earned_today", "1.25"}, {"requests_today", 3}};
  program["deposit_amount"] = "5";
  program["deposit"] = json::Json{{"status", "held"}};
  program["wallet_available"] = "20";
  program["eligibility"] = eligibility;
  program["max_models_per_source"] = 50;
  service.on("GET", "/api/v1/supplier", Answer::data(program));

  json::Json source = json::Json::object();
  source["id"] = source_id;
  source["name"] = "Home gateway";
  source["protocol"] = "openai_chat";
  source["status"] = "active";
  source["transport"] = "tunnel";
  source["model_count"] = 2;
  source["max_concurrency"] = 4;
  source["tunnel"] = json::Json{{"online", false}, {"paused", false}};
  service.on("GET", "/api/v1/supplier/sources", Answer::data(json::Json::array({source})));

  json::Json earnings = json::Json::object();
  earnings["currency"] = "USD";
  earnings["accrued"] = "0.50";
  earnings["days"] = json::Json::array({json::Json{{"date", "2026-01-01"}, {"earned", "2.50"}, {"served", 10}},
                                        json::Json{{"date", "2026-01-02"}, {"earned", "1.25"}, {"served", 3}}});
  earnings["by_source"] =
      json::Json::array({json::Json{{"key", source_id}, {"label", "Home gateway"}, {"served", 13}, {"earned", "3.75"}}});
  earnings["by_model"] = json::Json::array(
      {json::Json{{"key", "fake-model-one"}, {"label", "fake-model-one"}, {"served", 13}, {"earned", "3.75"}}});
  service.on("GET", "/api/v1/supplier/earnings", Answer::data(earnings));

  service.on_request("PUT", "/api/v1/supplier/local-models", [](const tolvara::test::RecordedRequest& request) {
    std::cerr << "local-models " << request.json_body().dump() << std::endl;
    return Answer::data(json::Json::object());
  });

  std::cout << service.origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
