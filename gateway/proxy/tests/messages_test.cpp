/*
 * Pins down how the proxy reads JSON-RPC ids and params and what it writes back, down to the exact
 * serialised text. Results come in layers: the outer value separates success from failure, and
 * where a reply or id is optional, an empty inner value on success means there is none. Replies
 * are compared as whole strings, so a change in member order or error wording fails here.
 */
#include <cv/gateway/proxy/messages.hpp>
#include <cv/log/log.hpp>

#include <gtest/gtest.h>

namespace {

using cv::json::Value;
using namespace cv::proxy;

// Needs well-formed JSON, because the parse result is dereferenced without a check.
Value parse(std::string_view text) { return *cv::json::parse(text); }

struct IdCase {
  const char* message;
  const char* reply_id;     // JSON of the id written back; nullptr = invalid id
  const char* failure = ""; // text after "Invalid request id: "
};

TEST(RequestId, IsEchoedInItsOwnTypeOrRefused) {
  // The limits sit side by side: 9223372036854775807 is echoed, while one more is refused as too
  // large. 2.0 and 1e3 are whole in value but still refused, so the way the number is written
  // counts.
  const IdCase cases[] = {
      {R"({"id":"a1","method":"ping"})", R"("a1")"},
      {R"({"id":"42","method":"ping"})", R"("42")"},  // a digit string stays a string
      {R"({"id":3,"method":"ping"})", "3"},
      {R"({"id":-4,"method":"ping"})", "-4"},
      {R"({"id":9223372036854775807})", "9223372036854775807"},
      {R"({"id":-9223372036854775808})", "-9223372036854775808"},
      {R"({"id":2.5})", nullptr, "Expected an integer"},
      {R"({"id":2.0})", nullptr, "Expected an integer"},
      {R"({"id":1e3})", nullptr, "Expected an integer"},
      {R"({"id":18446744073709551615})", nullptr, "Number too large for i64"},
      {R"({"id":9223372036854775808})", nullptr, "Number too large for i64"},
      {R"({"id":null})", nullptr, "Expect number or string"},
      {R"({"id":true})", nullptr, "Expect number or string"},
      {R"({"id":[1]})", nullptr, "Expect number or string"},
      {R"({"id":{"a":1}})", nullptr, "Expect number or string"},
  };
  for (const auto& c : cases) {
    // Names the failing row; a failed ASSERT leaves the whole test, so later rows don't run.
    SCOPED_TRACE(c.message);
    auto id = request_id(parse(c.message));
    if (c.reply_id) {
      ASSERT_TRUE(id.has_value());
      auto reply = create_proxy_response(Value::object(), *id);
      // Both layers must hold before the double dereference below.
      ASSERT_TRUE(reply && *reply);
      // reply_id is spliced in as raw JSON, so the row for "42" passes only if the quotes survive.
      EXPECT_EQ(cv::json::dump(**reply), std::string(R"({"id":)") + c.reply_id + R"(,"jsonrpc":"2.0","result":{}})");
    } else {
      ASSERT_FALSE(id.has_value());
      // A refused id can't be echoed, so the error reply is built with no id and carries null.
      auto reply = create_error_response(id.error(), std::nullopt);
      ASSERT_TRUE(reply);
      EXPECT_EQ(cv::json::dump(*reply), std::string(R"({"error":{"code":-32600,"message":"Invalid request id: )") +
                                            c.failure + R"("},"id":null,"jsonrpc":"2.0"})");
    }
  }
}

TEST(RequestId, AbsentWithoutObjectOrIdMember) {
  // A missing id is a success holding nothing, unlike an explicit null id, which is refused above.
  for (const char* text : {R"({"method":"ping"})", "[1,2]", R"("id")", "7"}) {
    auto id = request_id(parse(text));
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_FALSE(id->has_value()) << text;
  }
}

TEST(Replies, WithoutIdSuccessIsDroppedButErrorCarriesNull) {
  auto ok = create_proxy_response(parse(R"({"x":1})"), std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->has_value());
  auto err = create_error_response(make_mcp_error(-32601, "Method foo/bar not found"), std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_EQ(cv::json::dump(*err), R"({"error":{"code":-32601,"message":"Method foo/bar not found"},"id":null,"jsonrpc":"2.0"})");
}

TEST(Replies, NestedResultMembersComeOutSorted) {
  // Keys are given out of order at both depths, including inside an array element, so sorting only
  // the top level would fail.
  auto reply = create_proxy_response(parse(R"({"zeta":{"b":1,"a":2},"alpha":[{"y":0,"x":0}]})"), RequestId{std::int64_t{7}});
  ASSERT_TRUE(reply && *reply);
  EXPECT_EQ(cv::json::dump(**reply), R"({"id":7,"jsonrpc":"2.0","result":{"alpha":[{"x":0,"y":0}],"zeta":{"a":2,"b":1}}})");
}

TEST(Params, ExtractionFailuresNameTheMissingPiece) {
  auto none = extract_params(parse(R"({"id":1,"method":"tools/call"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), cv::GatewayError::server("Params not found"));

  // An explicit null counts as present params; it fails only once a string is looked up in it, as
  // in the first row below.
  auto null_params = extract_params(parse(R"({"params":null})"));
  ASSERT_TRUE(null_params);
  EXPECT_TRUE(null_params->is_null());

  struct Case {
    const char* params;
    const char* key;
    // nullopt expects an error. An empty string counts as found, while a non-string value gives
    // the same error as a missing key.
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"null", "name", std::nullopt},
      {R"({"name":5})", "name", std::nullopt},
      {R"({"uri":"x"})", "name", std::nullopt},
      {R"(["name"])", "name", std::nullopt},
      {R"({"name":""})", "name", std::string{}},
      {R"({"uri":"file:///a"})", "uri", std::string{"file:///a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto got = extract_string_param(parse(c.params), c.key);
    if (c.found) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.found);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), cv::GatewayError::server(std::string(c.key) + " not found"));
    }
  }
}

TEST(ServiceError, UpstreamErrorPassesThroughOtherFailuresBecomeServerError) {
  cv::log::Capture logs;
  const auto upstream = cv::mcp::Error::rpc(McpError{-32602, "bad", parse(R"({"x":1,"a":[{"d":1,"c":2}]})")});

  auto with_id = handle_service_error(upstream, RequestId{std::int64_t{9}});
  ASSERT_TRUE(with_id && *with_id);
  EXPECT_EQ(cv::json::dump(**with_id),
            R"({"error":{"code":-32602,"data":{"a":[{"c":2,"d":1}],"x":1},"message":"bad"},"id":9,"jsonrpc":"2.0"})");

  // Without an id even an upstream error yields no reply, whereas create_error_response would
  // write a null id.
  auto without_id = handle_service_error(upstream, std::nullopt);
  ASSERT_TRUE(without_id);
  EXPECT_FALSE(without_id->has_value());

  // A closed transport becomes a returned error with fixed text; its detail is looked for in the
  // log instead. Without an id the same failure counts as success with nothing to send.
  const auto closed = cv::mcp::Error::closed("Transport closed");
  auto transport = handle_service_error(closed, RequestId{std::string("r")});
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error(), cv::GatewayError::server("Failed to forward message"));
  auto transport_no_id = handle_service_error(closed, std::nullopt);
  ASSERT_TRUE(transport_no_id);
  EXPECT_FALSE(transport_no_id->has_value());

  // Matches output from either closed-transport call, so it doesn't show which one logged.
  EXPECT_TRUE(logs.contains(cv::log::Level::Error, "system:proxy/request", ("Failed to forward message: " + closed.display())));
}

}  // namespace
