/*
 * Adapts the gateway database to the OAuth client's credential store and hands out the locks that
 * serialize work on one server URL. Database errors become CredentialStoreFailed errors with their
 * display text. Stores built with the same refresh lock exclude each other while one holds the
 * refresh guard.
 */
#include <cv/gateway/oauth/credential_store.hpp>

#include <cv/gateway/db/traits.hpp>
#include <cv/gateway/oauth/oauth.hpp>

#include <map>
#include <mutex>

namespace cv::oauth {

namespace {

Error store_failed(const cv::GatewayError& e) { return Error{Error::Kind::CredentialStoreFailed, e.display(), {}}; }

}  // namespace

std::shared_ptr<OAuthLocks> oauth_locks(const std::string& key) {
  static std::mutex lock;
  static auto* map = new std::map<std::string, std::shared_ptr<OAuthLocks>>();  // lives to the process's end
  std::lock_guard lk(lock);
  // operator[] adds a null entry for a new key, filled while the mutex is still held, so two first
  // callers get the same locks.
  auto& entry = (*map)[key];
  if (!entry) entry = std::make_shared<OAuthLocks>();
  return entry;
}

SqliteCredentialStore::SqliteCredentialStore(std::string server_url, std::shared_ptr<cv::db::CorvallenGatewayDB> store,
                                             std::shared_ptr<cv::async::Mutex> refresh_lock)
    : server_url_(std::move(server_url)),
      key_(credential_key(server_url_)),
      store_(std::move(store)),
      refresh_lock_(std::move(refresh_lock)) {}

cv::async::Task<Result<std::optional<Credentials>>> SqliteCredentialStore::load() {
  auto key = key_;
  auto got = co_await store_->get_oauth_credentials(std::move(key));
  if (!got) co_return std::unexpected(store_failed(got.error()));
  co_return std::move(*got);
}

cv::async::Task<Result<>> SqliteCredentialStore::save(Credentials credentials) {
  // Takes the URL, whereas load and clear take the hashed key.
  auto url = server_url_;
  auto done = co_await store_->save_oauth_credentials(std::move(url), std::move(credentials));
  if (!done) co_return std::unexpected(store_failed(done.error()));
  co_return Result<>{};
}

cv::async::Task<Result<>> SqliteCredentialStore::clear() {
  auto key = key_;
  auto done = co_await store_->delete_oauth_credentials(std::move(key));
  if (!done) co_return std::unexpected(store_failed(done.error()));
  co_return Result<>{};
}

cv::async::Task<RefreshGuard> SqliteCredentialStore::acquire_refresh_guard() {
  auto lock = refresh_lock_;
  auto guard = co_await lock->lock();
  // Shared ownership lets the guard be copied; the lock is released when the last copy goes.
  co_return std::make_shared<cv::async::Mutex::Guard>(std::move(guard));
}

}  // namespace cv::oauth
