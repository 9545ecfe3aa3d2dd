#include <gtest/gtest.h>

#include <zlib.h>

#include "antigravity/turn_rules.hpp"

using namespace tolvara;
using namespace tolvara::antigravity;
using json::Json;

namespace {

Json turn_json(std::string_view text) { return *json::parse(text); }

// gzip (window_bits 16 + 15) or zlib (15) data of `plain`.
std::string compress(std::string_view plain, int window_bits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, plain.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

ListedModel listed_as(std::string model) {
  ListedModel m;
  m.model = std::move(model);
  return m;
}

std::vector<http::Header> encoded(std::string value) { return {{"Content-Encoding", std::move(value)}}; }

}  // namespace

TEST(DecodeBody, EncodingsAndLimits) {
  const std::string plain = R"({"model":"gemini-3-pro-high","contents":[]})";
  const std::string gz = compress(plain, 16 + MAX_WBITS);
  const std::string zl = compress(plain, MAX_WBITS);
  struct Case {
    std::vector<http::Header> headers;
    std::string body;
    std::size_t limit;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, plain, 4, plain},  // no encoding: unchanged, no limit applies
      {encoded("gzip"), gz, 1024, plain},
      {encoded(" X-GZip\t"), gz, 1024, plain},  // trimmed, any case
      {encoded("deflate"), zl, 1024, plain},
      {encoded("identity"), "raw", 1024, "raw"},
      {encoded("br"), "raw", 1024, std::nullopt},
      {encoded("gzip, br"), gz, 1024, std::nullopt},                       // lists are not decoded
      {encoded("gzip\x01"), "raw", 1024, "raw"},                           // not header text: left alone
      {encoded("gzip"), gz, plain.size(), plain},                          // exactly the limit
      {encoded("gzip"), gz, plain.size() - 1, std::nullopt},               // one byte over
      {encoded("gzip"), gz.substr(0, gz.size() - 6), 1024, std::nullopt},  // cut short
      {encoded("deflate"), gz, 1024, std::nullopt},                        // gzip data said to be zlib
      {encoded("gzip"), "not gzip at all", 1024, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? std::string("none") : c.headers[0].value);
    EXPECT_EQ(decode_body(c.headers, c.body, c.limit), c.expected);
  }
}

// A body that inflates far beyond the limit is refused without being inflated whole.
TEST(DecodeBody, LargeOutputIsCutAtTheLimit) {
  const std::string plain(8 << 20, 'a');
  const std::string gz = compress(plain, 16 + MAX_WBITS);
  EXPECT_EQ(decode_body(encoded("gzip"), gz, 1 << 20), std::nullopt);
  EXPECT_EQ(decode_body(encoded("gzip"), gz, plain.size())->size(), plain.size());
}

TEST(ModelFromRequest, PathBodyAndTiers) {
  struct Case {
    std::string_view body;
    std::string_view path;
    std::optional<std::string> model;
    std::optional<std::string> resolved;
  };
  const Case cases[] = {
      {R"({"model":" models/gemini-3-pro-high "})", "/v1internal:generateContent", "gemini-3-pro-high",
       "gemini-3-pro-high"},
      {R"({"model":"body-model"})", "/v1internal/models/path-model:generateContent", "path-model", "path-model"},
      {R"({"model":"models/"})", "/v1internal:generateContent", std::nullopt, std::nullopt},
      {R"({"model":"  "})", "/v1internal:generateContent", std::nullopt, std::nullopt},
      {R"({"model":7})", "/v1internal:generateContent", std::nullopt, std::nullopt},
      {R"(["model"])", "/v1internal:generateContent", std::nullopt, std::nullopt},
      {R"({"model":"gemini-3-pro-tiered","request":{"generationConfig":{"thinkingConfig":{"thinkingLevel":"HIGH"}}}})",
       "/v1internal:generateContent", "gemini-3-pro-tiered", "gemini-3-pro-high"},
      {R"({"model":"gemini-3-pro-tiered","request":{"generationConfig":{"thinkingConfig":{"thinkingLevel":"max"}}}})",
       "/v1internal:generateContent", "gemini-3-pro-tiered", "gemini-3-pro-medium"},
      // The envelope's level decides before the bare request's; a level that is no text is passed over.
      {R"({"model":"x-tiered","request":{"generationConfig":{"thinkingConfig":{"thinkingLevel":"low"}}},
           "generationConfig":{"thinkingConfig":{"thinkingLevel":"xhigh"}}})",
       "/", "x-tiered", "x-low"},
      {R"({"model":"x-tiered","request":{"generationConfig":{"thinkingConfig":{"thinkingLevel":1}}},
           "generationConfig":{"thinkingConfig":{"thinkingLevel":"xhigh"}}})",
       "/", "x-tiered", "x-xhigh"},
      {R"({"model":"x-tiered"})", "/", "x-tiered", "x-medium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Json body = turn_json(c.body);
    EXPECT_EQ(model_from_request(body, c.path), c.model);
    EXPECT_EQ(resolve_tiered_model(body, c.path), c.resolved);
  }
}

TEST(MatchListedModel, EffortsBindToTheExactId) {
  const std::vector<ListedModel> listed = {listed_as("acme/m1"), listed_as("acme/m1-high"), listed_as("b")};
  struct Case {
    std::string_view id;
    std::optional<ListedMatch> expected;
  };
  const Case cases[] = {
      {"tolvara-acme-m1-high", ListedMatch{"acme/m1", "high"}},
      {"tolvara-acme-m1", ListedMatch{"acme/m1", std::nullopt}},
      {"tolvara-acme-m1-high-low", ListedMatch{"acme/m1-high", "low"}},
      {"tolvara-b-xhigh", ListedMatch{"b", "xhigh"}},
      {"tolvara-b-max", std::nullopt},
      {"tolvara-acme-m", std::nullopt},
      {"gemini-3-pro-high", std::nullopt},
      {"tolvara", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(match_listed_model(listed, c.id), c.expected);
  }
  // The listed model whose id the effort follows wins over one named like id-effort.
  EXPECT_EQ(match_listed_model({listed_as("acme/m1-high"), listed_as("acme/m1")}, "tolvara-acme-m1-high"),
            (ListedMatch{"acme/m1", "high"}));
  EXPECT_EQ(match_listed_model({}, "tolvara-acme-m1"), std::nullopt);
}

TEST(MapModel, AliasesRenamesAndBlanks) {
  const std::map<std::string, std::string> mapping = {
      {"gemini-pro-agent", " svc/agent "},
      {"blank", "   "},
      {"tab_x", "svc/tab"},
      {"raw-id", "svc/raw"},
      {"new-id", "svc/new"},
      {"gemini-3.1-pro-low", "svc/low"},
      {"direct", "svc/direct"},
      {"gemini-3-pro-low", ""},
  };
  const RenamedModels renamed = {{"old-id", "new-id"}, {"gemini-3-pro-high", "nowhere"}};
  struct Case {
    std::string_view resolved;
    std::string_view raw;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"direct", "raw-id", "svc/direct"},
      {"gemini-3.1-pro-high", "", "svc/agent"},    // alias, value trimmed
      {"gemini-3-pro-low", "", "svc/low"},         // an empty mapping falls through to the alias
      {"old-id", "", "svc/new"},                   // renamed
      {"gemini-3-pro-high", "raw-id", "svc/raw"},  // the renamed map wins over the alias
      {"blank", "", std::nullopt},
      {"tab_x", "tab_x", std::nullopt},
      {"x-medium", "raw-id", "svc/raw"},
      {"unknown", "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolved);
    EXPECT_EQ(map_model(mapping, renamed, c.resolved, c.raw), c.expected);
  }
}

TEST(RewriteEnvelope, EnvelopeBareAndNeither) {
  struct Case {
    std::string_view body;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {R"({"project":"p","requestId":"r","model":"g","userAgent":"a","requestType":"t","request":{"contents":[1]}})",
       R"({"model":"svc/m","request":{"contents":[1]}})"},
      {R"({"model":"g","project":"p","contents":[],"userAgent":"a","requestId":"r","requestType":"t","metadata":{},
           "enabledCreditTypes":[],"generationConfig":{"x":1}})",
       R"({"model":"svc/m","request":{"contents":[],"generationConfig":{"x":1}}})"},
      {R"({"request":"text","contents":[]})", R"({"model":"svc/m","request":{"request":"text","contents":[]}})"},
      {R"({"model":"g","prompt":"hi"})", std::nullopt},
      {R"([{"contents":[]}])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = rewrite_envelope(turn_json(c.body), "svc/m");
    if (!c.expected) {
      EXPECT_EQ(out, std::nullopt);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(json::compact(*out), *c.expected);
  }
}

TEST(RewriteThinkingConfig, SetsTheLevelWhereTheRequestKeepsIt) {
  struct Case {
    std::string_view request;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"model":"m","request":{"generationConfig":{"thinkingConfig":{"thinkingBudget":99,"thinkingLevel":"low","a":1}}}})",
       R"({"model":"m","request":{"generationConfig":{"thinkingConfig":{"thinkingLevel":"high","a":1}}}})"},
      {R"({"model":"m","request":{}})",
       R"({"model":"m","request":{"generationConfig":{"thinkingConfig":{"thinkingLevel":"high"}}}})"},
      {R"({"model":"m","request":{"generation_config":{"thinking_config":{"thinking_budget":5,"thinking_level":"x"}}}})",
       R"({"model":"m","request":{"generation_config":{"thinking_config":{"thinkingLevel":"high"}}}})"},
      // Both spellings: the camel-case one is used.
      {R"({"model":"m","request":{"generation_config":{},"generationConfig":{}}})",
       R"({"model":"m","request":{"generation_config":{},"generationConfig":{"thinkingConfig":{"thinkingLevel":"high"}}}})"},
      {R"({"model":"m","request":{"generationConfig":7}})", R"({"model":"m","request":{"generationConfig":7}})"},
      {R"({"model":"m","request":{"generationConfig":{"thinkingConfig":null}}})",
       R"({"model":"m","request":{"generationConfig":{"thinkingConfig":null}}})"},
      {R"({"model":"m","request":[]})", R"({"model":"m","request":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Json request = turn_json(c.request);
    rewrite_thinking_config(request, "high");
    EXPECT_EQ(json::compact(request), c.expected);
  }
}

TEST(ServiceBaseUrl, SchemeRequiredAndPlainHttpOnlyToThisComputer) {
  const std::string built_in = "https://api.example";
  EXPECT_EQ(service_base_url(" http://127.0.0.1:8080// ", built_in), "http://127.0.0.1:8080");
  EXPECT_EQ(service_base_url("http://127.9.8.7", built_in), "http://127.9.8.7");
  EXPECT_EQ(service_base_url("http://[::1]:8080/", built_in), "http://[::1]:8080");
  EXPECT_EQ(service_base_url("https://svc.example/base/", built_in), "https://svc.example/base");
  // The key would travel in the clear: a name (even "localhost") or another address is
  // not this computer for certain.
  for (std::string_view fallback :
       {"127.0.0.1:8080", "", "ftp://x", "HTTPS://x", "http://svc.example", "http://localhost:8080", "http://10.0.0.1",
        "http://127.0.0.1.evil.example", "http://[::2]", "http://user@svc.example/127.0.0.1"}) {
    SCOPED_TRACE(fallback);
    EXPECT_EQ(service_base_url(fallback, built_in), built_in);
  }
}

TEST(RewriteThinkingConfig, AddingToALargeRequestMovesItsMembers) {
  // The turn's text is read once and not copied again: when the request gets its
  // generation settings, whatever room it had, its members move to the new room.
  const std::string text(1u << 20, 'w');
  std::string members;
  for (std::string_view more :
       {R"("systemInstruction":{"parts":[]})", R"("tools":[])", R"("safetySettings":[])", R"("toolConfig":{})",
        R"("labels":{})", R"("sessionId":"s")", R"("cachedContent":"c")"}) {
    members += ",";
    members += more;
    SCOPED_TRACE(members);
    std::string turn =
        R"({"model":"m","request":{"contents":[{"parts":[{"text":")" + text + R"("}]}])" + members + "}}";
    auto parsed = json::parse_lean(turn, json::RepeatedMembers::last_counts);
    ASSERT_TRUE(parsed);
    const void* read_at = (*parsed)["request"]["contents"][0]["parts"][0]["text"].get_ref<const std::string&>().data();
    auto request = rewrite_envelope(std::move(*parsed), "acme/m1");
    ASSERT_TRUE(request);
    rewrite_thinking_config(*request, "high");
    const Json& sent = (*request)["request"];
    EXPECT_EQ(static_cast<const void*>(sent["contents"][0]["parts"][0]["text"].get_ref<const std::string&>().data()),
              read_at);
    EXPECT_EQ(json::compact(sent["generationConfig"]), R"({"thinkingConfig":{"thinkingLevel":"high"}})");
    EXPECT_EQ(std::prev(sent.end()).key(), "generationConfig");
  }
}
