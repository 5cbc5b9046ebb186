/*
 * Checks reading and writing of answers without a running core: literal lines go through
 * Response::parse and are compared as whole Response values, and hand-built responses are compared
 * with the exact text they must produce.
 */
#include "protocol/response.h"

#include <gtest/gtest.h>

namespace tesk::protocol {
namespace {

using nlohmann::json;

TEST(Response, ParsesAnswersWithOrWithoutLineEnd) {
  struct Case {
    const char* text;
    Response expected;
  };
  // A null "data" must come back as a present JSON null, not as absent, while a null "error" must
  // come back as absent.
  const Case cases[] = {
      {"{\"ok\":true,\"data\":{\"folder\":\"/f\"}}\n", Response::success(json{{"folder", "/f"}})},
      {"{\"ok\":true,\"data\":{\"folder\":\"/f\"}}", Response::success(json{{"folder", "/f"}})},
      {"{\"ok\":false,\"error\":\"not recording\"}\n", Response::failure("not recording")},
      {"{\"ok\":true}", Response{true, std::nullopt, std::nullopt}},
      {"{\"ok\":true,\"data\":null}", Response{true, json(nullptr), std::nullopt}},
      {"{\"ok\":false,\"error\":null,\"extra\":1}", Response{false, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto parsed = Response::parse(c.text);
    // The error text is only evaluated when the assertion fails, and the assertion leaves the test
    // before *parsed would be read without a value.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(Response, RejectsWhatIsNotAResponse) {
  // The last two are well formed in outline but hold a byte that is not UTF-8 and a number beyond
  // the range of a double.
  for (const char* text : {"", "\n", "{}", "{\"data\":1}", "{\"ok\":1}", "{\"ok\":\"true\"}", "[true]", "true",
                           "{\"ok\":true,\"error\":5}", "{\"ok\":true", "{\"ok\":true}{}",
                           "{\"ok\":true,\"data\":\"\xff\"}", "{\"ok\":true,\"data\":1e400}"}) {
    EXPECT_FALSE(Response::parse(text).ok()) << text;
  }
}

TEST(Response, DeepNestingIsRefusedNotRecursedInto) {
  // The two depths bracket the reader's nesting limit: 50 arrays inside the outer object must
  // pass, 100000 must fail with an ordinary error instead of exhausting the stack.
  const std::string deep = "{\"ok\":true,\"data\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(Response::parse(deep).ok());
  const std::string shallow = "{\"ok\":true,\"data\":" + std::string(50, '[') + std::string(50, ']') + "}";
  EXPECT_TRUE(Response::parse(shallow).ok());
}

TEST(Response, CompactAndPrettyFormsKeepMemberOrder) {
  // The input names b before a and d before c, so the sorted output shows that key order comes
  // from the JSON object, while "ok" before "data" comes from the writer.
  const Response r{true, json::parse(R"({"b":[1,{"d":2,"c":{}}],"a":[]})"), std::nullopt};
  EXPECT_EQ(r.to_compact(), R"({"ok":true,"data":{"a":[],"b":[1,{"c":{},"d":2}]}})");
  EXPECT_EQ(r.to_pretty(),
            "{\n"
            "  \"ok\": true,\n"
            "  \"data\": {\n"
            "    \"a\": [],\n"
            "    \"b\": [\n"
            "      1,\n"
            "      {\n"
            "        \"c\": {},\n"
            "        \"d\": 2\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  const Response failure =
      Response::failure("tesk-core is not running. Run tesk-shell (or tesk-cli start) and try again.");
  EXPECT_EQ(failure.to_pretty(),
            "{\n  \"ok\": false,\n  \"error\": \"tesk-core is not running. Run tesk-shell (or tesk-cli start) and try "
            "again.\"\n}");
  EXPECT_EQ(failure.to_compact(),
            R"({"ok":false,"error":"tesk-core is not running. Run tesk-shell (or tesk-cli start) and try again."})");
  // A text with a line break stays on one line, escaped.
  EXPECT_EQ(Response::success(json("a\nb")).to_pretty(), "{\n  \"ok\": true,\n  \"data\": \"a\\nb\"\n}");
}

}  // namespace
}  // namespace tesk::protocol
