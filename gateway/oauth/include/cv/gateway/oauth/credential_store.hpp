#pragma once
// Per-URL locks and the credential store that keeps a server's OAuth credentials in the database.
#include <cv/async/mutex.hpp>
#include <cv/oauth/client.hpp>

#include <memory>
#include <string>

namespace cv::db {
class CorvallenGatewayDB;
}

namespace cv::oauth {

// The locks of one server URL. A sign-in holds flow_lock throughout; a refresh holds refresh_lock. When
// both are held, flow_lock was taken first.
struct OAuthLocks {
  cv::async::Mutex flow_lock;
  std::shared_ptr<cv::async::Mutex> refresh_lock = std::make_shared<cv::async::Mutex>();
};

// The process-wide locks of a credential key, made on first use and kept for the life of the process.
std::shared_ptr<OAuthLocks> oauth_locks(const std::string& key);

class SqliteCredentialStore final : public CredentialStore {
 public:
  SqliteCredentialStore(std::string server_url, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
                        std::shared_ptr<cv::async::Mutex> refresh_lock);

  cv::async::Task<Result<std::optional<Credentials>>> load() override;
  cv::async::Task<Result<>> save(Credentials credentials) override;
  cv::async::Task<Result<>> clear() override;
  cv::async::Task<RefreshGuard> acquire_refresh_guard() override;

 private:
  std::string server_url_;
  std::string key_;
  std::shared_ptr<cv::db::CorvallenGatewayDB> store_;
  std::shared_ptr<cv::async::Mutex> refresh_lock_;
};

}  // namespace cv::oauth
