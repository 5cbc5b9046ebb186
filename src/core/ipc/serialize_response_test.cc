/*
 * Checks the serializer against exact strings, so that spacing, member order and escaping are all
 * pinned. A table covers both kinds of response, and a second test fills in the member that the
 * response's kind must not show.
 */
#include "core/ipc/serialize_response.h"

#include <gtest/gtest.h>

#include <string>

namespace tesk::core::ipc {
namespace {

using nlohmann::json;

struct Case {
  const char* name;
  Response response;
  std::string expected;
};

TEST(SerializeResponse, CompactWithFixedMemberOrder) {
  json nested = json::object();
  nested["zeta"] = 1;
  nested["alpha"] = json{{"b", true}, {"a", nullptr}};
  // Uppercase Z is byte 0x5A and lowercase a is 0x61, so "Zulu" comes first in the output although
  // it is added third.
  nested["Zulu"] = json::array({json{{"y", 2}, {"x", 1}}});
  nested["\xc3\xa9t\xc3\xa9"] = "summer";  // non-ASCII keys sort after ASCII ones

  // A hex escape takes in every hex digit that follows it. The ones here end at another escape, a
  // character such as M or a space, or the end of the string; a letter from a to f would become
  // part of the number.
  const Case cases[] = {
      {"failure", Response::failure("not recording"), R"({"ok":false,"error":"not recording"})"},
      {"success with an object", Response::success(json{{"core_running", true}}),
       R"({"ok":true,"data":{"core_running":true}})"},
      {"nested objects sorted by key in byte order", Response::success(nested),
       R"({"ok":true,"data":{"Zulu":[{"x":1,"y":2}],"alpha":{"a":null,"b":true},"zeta":1,"été":"summer"}})"},
      {"array", Response::success(json::array({1, "two", 0.25, false})), R"({"ok":true,"data":[1,"two",0.25,false]})"},
      {"null data", Response::success(nullptr), R"({"ok":true,"data":null})"},
      {"escapes in the error", Response::failure("say \"hi\"\n\\\t\x01"),
       R"({"ok":false,"error":"say \"hi\"\n\\\t\u0001"})"},
      {"curly quotes stay as they are", Response::failure("\xe2\x80\x9cMic\xe2\x80\x9d isn't connected."),
       "{\"ok\":false,\"error\":\"\xe2\x80\x9cMic\xe2\x80\x9d isn't connected.\"}"},
      {"invalid UTF-8 in the error is replaced", Response::failure("bad \xff byte"),
       "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd byte\"}"},
      {"invalid UTF-8 in data is replaced", Response::success(json{{"mic", "M\xc3"}}),
       "{\"ok\":true,\"data\":{\"mic\":\"M\xef\xbf\xbd\"}}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_response(c.response), c.expected) << c.name;
  }
}

TEST(SerializeResponse, FailureIgnoresDataAndSuccessIgnoresError) {
  Response failure = Response::failure("nope");
  // Set by hand, so that data and error are both present and only ok decides which one is written.
  failure.data = json{{"left", "over"}};
  EXPECT_EQ(serialize_response(failure), R"({"ok":false,"error":"nope"})");

  Response success = Response::success(json(7));
  success.error = "left over";
  EXPECT_EQ(serialize_response(success), R"({"ok":true,"data":7})");
}

}  // namespace
}  // namespace tesk::core::ipc
