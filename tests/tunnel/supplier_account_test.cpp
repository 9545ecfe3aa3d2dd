// The supplier account commands through the command table: the request each one makes
// (method, path, body), the local refusals that send nothing, and the service's errors
// handed on unchanged.
#include <gtest/gtest.h>

#include "selling_fixture.hpp"

namespace tolvara::test {
namespace {

using json::Json;

struct Sent {
  std::string method;
  std::string path;  // with the query
  std::string body;  // compact JSON, or "" for none
};

class SupplierAccountTest : public SellingTest {
 protected:
  // Calls the command with every route answering {"data": {"ok": 1}}; what was sent, and
  // the page's outcome.
  std::pair<std::vector<Sent>, std::string> exchange(const std::string& command, const Json& args) {
    service->reset();
    for (auto* method : {"GET", "POST", "PATCH", "PUT"}) {
      service->on_request(method, "*", [](const RecordedRequest&) { return Answer::data(Json{{"ok", 1}}); });
    }
    std::string result = outcome(command, args);
    std::vector<Sent> sent;
    for (const auto& r : service->requests()) {
      auto body = r.body.empty() ? std::string() : json::compact(r.json_body());
      sent.push_back({r.method, r.path + (r.query.empty() ? "" : "?" + r.query), body});
    }
    return {sent, result};
  }
};

const std::string kId = "0A1B2C3D-4E5F-6A7B-8C9D-0E1F2A3B4C5D";

TEST_F(SupplierAccountTest, RequestShapes) {
  struct Case {
    std::string command;
    Json args;
    Sent expected;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 2500; ++i) many.push_back("m" + std::to_string(i));
  std::string first_2000 = "[";
  for (int i = 0; i < 2000; ++i) first_2000 += (i ? ",\"m" : "\"m") + std::to_string(i) + "\"";
  first_2000 += "]";

  const std::vector<Case> cases = {
      {"supplier_program", Json::object(), {"GET", "/api/v1/supplier", ""}},
      {"supplier_sources", Json::object(), {"GET", "/api/v1/supplier/sources", ""}},
      {"supplier_models", Json::object(), {"GET", "/api/v1/supplier/models", ""}},
      {"supplier_source", {{"id", kId}}, {"GET", "/api/v1/supplier/sources/" + kId, ""}},
      {"supplier_source_create",
       {{"body", {{"name", "Desk"}, {"transport", "direct"}, {"keys", Json::array({"k"})}, {"base_url", "http://x"}}}},
       {"POST", "/api/v1/supplier/sources", R"({"name":"Desk","transport":"tunnel"})"}},
      {"supplier_source_create", {{"body", Json::object()}},
       {"POST", "/api/v1/supplier/sources", R"({"transport":"tunnel"})"}},
      {"supplier_source_update",
       {{"id", kId}, {"body", {{"name", "Desk"}, {"transport", "direct"}, {"keys", Json::array({"k"})}, {"base_url", "http://x"}}}},
       {"PATCH", "/api/v1/supplier/sources/" + kId, R"({"name":"Desk"})"}},
      {"supplier_source_action", {{"id", kId}, {"action", "test"}},
       {"POST", "/api/v1/supplier/sources/" + kId + "/test", ""}},
      {"supplier_source_action", {{"id", kId}, {"action", "submit"}},
       {"POST", "/api/v1/supplier/sources/" + kId + "/submit", ""}},
      {"supplier_join", Json::object(),
       {"POST", "/api/v1/supplier/profile", R"({"accept_terms":true,"contact_email":null})"}},
      {"supplier_join", {{"contactEmail", "   "}},
       {"POST", "/api/v1/supplier/profile", R"({"accept_terms":true,"contact_email":null})"}},
      {"supplier_join", {{"contactEmail", " me@example.com "}},
       {"POST", "/api/v1/supplier/profile", R"({"accept_terms":true,"contact_email":"me@example.com"})"}},
      {"supplier_earnings", {{"days", 0}}, {"GET", "/api/v1/supplier/earnings?days=7", ""}},
      {"supplier_earnings", {{"days", 7}}, {"GET", "/api/v1/supplier/earnings?days=7", ""}},
      {"supplier_earnings", {{"days", 8}}, {"GET", "/api/v1/supplier/earnings?days=30", ""}},
      {"supplier_earnings", {{"days", 365}}, {"GET", "/api/v1/supplier/earnings?days=30", ""}},
      {"supplier_local_models", {{"kind", "Ollama"}, {"models", {" a ", "   ", "b", "a"}}},
       {"PUT", "/api/v1/supplier/local-models", R"({"kind":"custom","models":["a","b","a"]})"}},
      {"supplier_local_models", {{"kind", "lmstudio"}, {"models", many}},
       {"PUT", "/api/v1/supplier/local-models", R"({"kind":"lmstudio","models":)" + first_2000 + "}"}},
  };
  for (const auto& c : cases) {
    auto [sent, result] = exchange(c.command, c.args);
    EXPECT_EQ(result, R"(ok {"ok":1})") << c.command << " " << json::compact(c.args).substr(0, 200);
    ASSERT_EQ(sent.size(), 1u) << c.command;
    EXPECT_EQ(sent[0].method, c.expected.method) << c.command;
    EXPECT_EQ(sent[0].path, c.expected.path) << c.command;
    EXPECT_EQ(sent[0].body, c.expected.body) << c.command << " " << json::compact(c.args).substr(0, 200);
  }
}

TEST_F(SupplierAccountTest, LocalRefusalsSendNothing) {
  auto refusal = [](const std::string& text) {
    return R"(error {"kind":"other","status":null,"code":null,"message":")" + text + "\"}";
  };
  const std::string bad_id = "0a1b2c3d-4e5f-6a7b-8c9d-0e1f2a3b4c5";
  struct Case {
    std::string command;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"supplier_source", {{"id", bad_id}}, refusal("invalid source id")},
      {"supplier_source", {{"id", " " + kId}}, refusal("invalid source id")},
      {"supplier_source", {{"id", "../keys/" + kId.substr(8)}}, refusal("invalid source id")},
      {"supplier_source_create", {{"body", Json::array()}}, refusal("a source is an object")},
      {"supplier_source_create", {{"body", nullptr}}, refusal("a source is an object")},
      // The body is checked before the id, the action before the id.
      {"supplier_source_update", {{"id", bad_id}, {"body", nullptr}}, refusal("a source is an object")},
      {"supplier_source_update", {{"id", bad_id}, {"body", Json::object()}}, refusal("invalid source id")},
      {"supplier_source_action", {{"id", bad_id}, {"action", "Test"}}, refusal("unknown source action")},
      {"supplier_source_action", {{"id", kId}, {"action", " test"}}, refusal("unknown source action")},
      {"supplier_source_action", {{"id", bad_id}, {"action", "pause"}}, refusal("invalid source id")},
      // Arguments of the wrong kind fail before the body runs.
      {"supplier_earnings", {{"days", -1}}, "error"},
      {"supplier_earnings", {{"days", 7.5}}, "error"},
      {"supplier_source_create", Json::object(),
       "error \"invalid args `body` for command `supplier_source_create`: command supplier_source_create missing "
       "required key body\""},
  };
  for (const auto& c : cases) {
    auto [sent, result] = exchange(c.command, c.args);
    if (c.expected == "error") {
      EXPECT_TRUE(result.starts_with("error \"invalid args `days` for command `supplier_earnings`: ")) << result;
    } else {
      EXPECT_EQ(result, c.expected) << c.command << " " << json::compact(c.args);
    }
    EXPECT_TRUE(sent.empty()) << c.command;
  }
}

TEST_F(SupplierAccountTest, ServiceErrorsPassThrough) {
  service->on("GET", "/api/v1/supplier", Answer::error(404, "not_supplier", "join the programme first"));
  EXPECT_EQ(outcome("supplier_program"),
            R"(error {"kind":"http","status":404,"code":"not_supplier","message":"join the programme first"})");
  service->on("POST", "/api/v1/supplier/sources/" + kId + "/pause", Answer::dropped());
  auto r = call("supplier_source_action", {{"id", kId}, {"action", "pause"}});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["kind"], "network");
  // Data of any shape comes back as it is.
  service->on("GET", "/api/v1/supplier/sources", Answer::data(Json::array({1, "two", nullptr})));
  EXPECT_EQ(outcome("supplier_sources"), R"(ok [1,"two",null])");
}

TEST_F(SupplierAccountTest, SignedOutIsTheServiceClientsError) {
  run([](kernel::AppState& s) -> Task<void> {
    auto session = co_await s.session.lock();
    session->reset();
  }(*state));
  EXPECT_EQ(outcome("supplier_models"), R"(error {"kind":"signed_out","status":null,"code":null,"message":"signed out"})");
  EXPECT_TRUE(service->requests().empty());
}

}  // namespace
}  // namespace tolvara::test
