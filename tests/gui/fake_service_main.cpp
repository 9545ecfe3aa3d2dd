// The fake service as a process of its own, for tests that run the whole program: it answers
// sign-in with a code and the account's keys, prints its origin on one line, and ends when
// its standard input closes.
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

  std::cout << service.origin() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
