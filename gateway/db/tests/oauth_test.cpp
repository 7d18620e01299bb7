// Stored OAuth credential records: the exact stored text, reading it back,
// and the table row that keeps one record per server URL.
#include "test_util.hpp"

#include <cv/util/digest.hpp>

using namespace cv::db::testing;
using cv::db::OAuthCredentialRecord;
using cv::db::OAuthTokenResponse;
using cv::GatewayError;

namespace {

OAuthCredentialRecord full_record() {
  OAuthTokenResponse t;
  t.access_token = "at-secret";
  t.token_type = "Bearer";
  t.expires_in = 3600;
  t.refresh_token = "rt-secret";
  t.scope = std::vector<std::string>{"read", "write"};
  t.extra["id_token"] = "x";
  OAuthCredentialRecord r;
  r.client_id = "client-1";
  r.token_response = t;
  r.granted_scopes = {"read", "write"};
  r.token_received_at = 1734400000;
  r.issuer = "http://127.0.0.1:1";
  return r;
}

}  // namespace

TEST(OAuthRecord, WrittenTextIsExact) {
  OAuthCredentialRecord bare;
  bare.client_id = "c";
  OAuthCredentialRecord minimal_token = bare;
  minimal_token.token_response = OAuthTokenResponse{};
  minimal_token.token_response->access_token = "a";
  OAuthCredentialRecord confidential = bare;
  confidential.client_secret = "cs";
  confidential.token_endpoint_auth_method = "client_secret_post";
  const std::pair<OAuthCredentialRecord, const char*> cases[] = {
      {bare, R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null})"},
      {minimal_token,
       R"({"client_id":"c","token_response":{"access_token":"a","token_type":"bearer"},"granted_scopes":[],"token_received_at":null,"issuer":null})"},
      {full_record(),
       R"({"client_id":"client-1","token_response":{"access_token":"at-secret","token_type":"bearer","expires_in":3600,"refresh_token":"rt-secret","scope":"read write","id_token":"x"},"granted_scopes":["read","write"],"token_received_at":1734400000,"issuer":"http://127.0.0.1:1"})"},
      // A confidential client's registration: after the members every record has, which older readers skip.
      {confidential,
       R"({"client_id":"c","token_response":null,"granted_scopes":[],"token_received_at":null,"issuer":null,"client_secret":"cs","token_endpoint_auth_method":"client_secret_post"})"},
  };
  for (const auto& [record, text] : cases) {
    auto written = cv::db::write_oauth_credentials(record);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, text);
    auto back = cv::db::read_oauth_credentials(*written);
    ASSERT_TRUE(back) << back.error();
    auto expected = record;
    if (expected.token_response) expected.token_response->token_type = "bearer";
    EXPECT_EQ(*back, expected);
  }
}

TEST(OAuthRecord, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"( {"issuer":null,"client_id":"c","unknown":[1]} )", nullptr},  // any order, unknown ignored, no scopes
      {R"({"client_id":"c","token_response":{"access_token":"a","token_type":"DPoP","scope":null}})", nullptr},
      {R"({"client_id":"c","client_secret":null,"token_endpoint_auth_method":null})", nullptr},
      {R"({"client_id":"c","client_secret":1})", "invalid type: integer `1`, expected a string at line 1 column 34"},
      {R"({"client_id":"c","client_secret":"a","client_secret":"b"})", "duplicate field `client_secret` at line 1 column 52"},
      {R"({"granted_scopes":[]})", "missing field `client_id` at line 1 column 21"},
      {R"({"client_id":"c","token_response":{"token_type":"bearer"}})", "missing field `access_token` at line 1 column 57"},
      {R"({"client_id":"c","client_id":"d"})", "duplicate field `client_id` at line 1 column 28"},
      {R"({"client_id":"c"} x)", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) {
    auto r = cv::db::read_oauth_credentials(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
    }
  }
  auto dpop = cv::db::read_oauth_credentials(cases[1].text);
  EXPECT_EQ(dpop->token_response->token_type, "dpop");
  EXPECT_TRUE(cv::db::read_oauth_credentials(cases[0].text)->granted_scopes.empty());
}

TEST(OAuthRecord, ReaderErrorsNeverQuoteStoredValues) {
  auto r = cv::db::read_oauth_credentials(R"({"client_id":"c","token_response":"at-secret-value"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("at-secret-value"), std::string::npos) << r.error();
}

TEST(OAuthStore, OneRowPerUrlFirstCreatedAtKept) {
  TempDir dir;
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  const std::string url = "http://127.0.0.1:1/mcp";
  const std::string key = cv::util::sha256_hex(url);
  EXPECT_EQ(run(db->get_oauth_credentials(key)).value(), std::nullopt);

  OAuthCredentialRecord first;
  first.client_id = "c";
  ASSERT_TRUE(run(db->save_oauth_credentials(url, first)));
  auto created = rows(dir.db_file(), "SELECT created_at, updated_at FROM oauth_credentials")[0];
  EXPECT_EQ(created[0], created[1]);

  auto second = full_record();
  ASSERT_TRUE(run(db->save_oauth_credentials(url, second)));
  auto stored = rows(dir.db_file(), "SELECT url_hash, url, credentials, created_at FROM oauth_credentials");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], key);
  EXPECT_EQ(stored[0][1], url);
  EXPECT_EQ(stored[0][2], cv::db::write_oauth_credentials(second).value());
  EXPECT_EQ(stored[0][3], created[0]);
  second.token_response->token_type = "bearer";
  EXPECT_EQ(run(db->get_oauth_credentials(key)).value(), second);

  ASSERT_TRUE(run(db->save_oauth_credentials(url + "/", first)));  // another spelling, another row
  EXPECT_EQ(scalar(dir.db_file(), "SELECT count(*) FROM oauth_credentials"), "2");

  ASSERT_TRUE(run(db->delete_oauth_credentials(key)));
  ASSERT_TRUE(run(db->delete_oauth_credentials(key)));  // nothing to delete is fine
  EXPECT_EQ(run(db->get_oauth_credentials(key)).value(), std::nullopt);
}

TEST(OAuthStore, AnUnreadableStoredRecordIsReportedAndKept) {
  TempDir dir;
  auto db = open_store(dir.path());
  ASSERT_TRUE(db);
  exec(dir.db_file(), "INSERT INTO oauth_credentials VALUES ('k', 'u', '{\"granted_scopes\":[]}', 1.0, 1.0)");
  auto r = run(db->get_oauth_credentials("k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GatewayError::db_query(
                           "Stored OAuth credentials for k are invalid: missing field `client_id` at line 1 column 21"));
  EXPECT_EQ(scalar(dir.db_file(), "SELECT count(*) FROM oauth_credentials"), "1");
}
