#include <cv/async/runtime.hpp>
#include <cv/gateway/oauth/oauth.hpp>

#include <gtest/gtest.h>

namespace cv::oauth {
namespace {

TEST(CredentialKey, IsTheSha256OfTheUrlBytesAsGiven) {
  // printf %s 'https://mcp.example.com/mcp' | sha256sum
  EXPECT_EQ(credential_key("https://mcp.example.com/mcp"),
            "7a930d27a3f5c4643da88c179444484068237d328d99eae2f4cfe1939416d3cf");
  EXPECT_NE(credential_key("https://mcp.example.com/mcp"), credential_key("https://mcp.example.com/mcp/"));
  EXPECT_EQ(credential_key(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Authorize, FailsWithAnAuthErrorUntilTheSignInFlowExists) {
  cv::async::Runtime rt(1);
  auto r = rt.block_on(authorize("http://127.0.0.1:1/mcp", std::string("Bearer realm=\"x\""), nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), cv::GatewayError::Kind::Auth);
}

}  // namespace
}  // namespace cv::oauth
