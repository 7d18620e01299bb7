/*
 * Checks for a release and installs it, each as a coroutine on a small runtime of its own. check()
 * and update() start alike, building an updater from the settings and awaiting its answer; the
 * first then describes the release, the second installs it and restarts the program. Both leave
 * through spawn(), which turns the coroutine's text, or an exception that escaped it, into a call
 * of `done`. A flag shared by the update_app() calls admits one installation at a time.
 */
#include <cv/app/update.hpp>

#include <cv/async/runtime.hpp>
#include <cv/log/log.hpp>
#include <cv/types/app_result.hpp>
#include <cv/updater/install.hpp>
#include <cv/updater/updater.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>

namespace cv::app {

namespace asio = boost::asio;
using cv::async::Task;

namespace {

constexpr std::string_view kLog = "app_lib::update";
// The prefix names the step that failed, so update() may answer with kCheckFailed although an
// installation was asked for.
constexpr std::string_view kGetFailed = "Failed to get updater: ";
constexpr std::string_view kCheckFailed = "Failed to check for updates: ";
constexpr std::string_view kInstallFailed = "Failed to install update: ";

// Updates are rare and may block on the disk while installing, so they keep off the gateway's threads. The
// runtime lives until the process ends: a task may still run while the program exits.
cv::async::Runtime& runtime() {
  static auto* rt = new cv::async::Runtime(2);
  return *rt;
}

// Taken with exchange(), which reads and sets in one step, so two simultaneous calls cannot both
// find it false. Checks neither read nor set it.
std::atomic<bool> installing{false};

template <class T>
std::string failure(std::string_view prefix, const std::string& text) {
  return AppResult<T>::error("UPDATER-FAILED", std::string(prefix) + text).to_json_text();
}

// Runs `task` on a strand of the update runtime and hands its reply to `done`.
void spawn(Task<std::string> task, std::string failed_prefix, std::move_only_function<void(std::string)> done) {
  // When the task threw, `reply` holds no answer and is filled from the exception here. `done` is
  // called outside the try block, so an exception of its own is not reported as the task's.
  auto finish = [done = std::move(done), failed_prefix = std::move(failed_prefix)](std::exception_ptr error,
                                                                                   std::string reply) mutable {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        reply = failure<NoData>(failed_prefix, e.what());
      } catch (...) {
        reply = failure<NoData>(failed_prefix, "unexpected failure");
      }
    }
    done(std::move(reply));
  };
  // The strand keeps the steps of one task from running at the same time on the runtime's two
  // threads.
  asio::co_spawn(asio::make_strand(runtime().executor()), std::move(task), std::move(finish));
}

// The package kind comes from install_target(), the same function that later gives update() the
// path to replace.
updater::Config config_of(const UpdateSettings& s) {
  return {.endpoint = s.endpoint,
          .pubkey = s.pubkey,
          .current_version = s.current_version,
          .package_kind = updater::install_target(s.executable).kind};
}

// `settings` is a copy because the coroutine may run after check_for_updates() has returned and
// the caller's object is gone.
Task<std::string> check(UpdateSettings settings) {
  auto updater = updater::Updater::create(config_of(settings));
  if (!updater) co_return failure<UpdateInfo>(kGetFailed, updater.error());
  const std::string current = updater->current_version().text();
  auto checking = updater->check();
  auto release = co_await std::move(checking);
  if (!release) co_return failure<UpdateInfo>(kCheckFailed, release.error());
  // The result has two layers: the outer one failed above, while an empty inner one means there is
  // nothing to offer. The reply then gives the current version twice, with `false` at the end.
  if (!*release) co_return AppResult<UpdateInfo>::ok(UpdateInfo{current, current, "", "", false}).to_json_text();
  const auto& r = **release;
  co_return AppResult<UpdateInfo>::ok(UpdateInfo{current, r.version.text(),
                                                 r.published ? updater::utc_text(*r.published) : "Unknown release date",
                                                 r.notes.value_or("No release notes available"), true})
      .to_json_text();
}

Task<std::string> update(UpdateSettings settings) {
  auto updater = updater::Updater::create(config_of(settings));
  if (!updater) co_return failure<NoData>(kGetFailed, updater.error());
  auto checking = updater->check();
  auto release = co_await std::move(checking);
  if (!release) co_return failure<NoData>(kCheckFailed, release.error());
  // Nothing to install counts as success: the reply is ok without data and the program keeps
  // running.
  if (!*release) co_return AppResult<NoData>::ok().to_json_text();

  const auto target = updater::install_target(settings.executable);
  updater::Progress progress{
      .on_chunk = [](std::size_t, std::optional<std::uint64_t>) { log::info(kLog, "Downloading update"); },
      .on_finish = [] { log::info(kLog, "Update download finished"); }};
  auto installing_task = updater->download_and_install(std::move(**release), target.path, std::move(progress));
  auto installed = co_await std::move(installing_task);
  if (!installed) co_return failure<NoData>(kInstallFailed, installed.error());
  log::info(kLog, "Update installed; restarting");
  // A successful restart replaces the process, so the code after this call runs only on failure.
  // By then the new file is already in place while the old program is still running.
  const std::string why = updater::restart(target.path);
  co_return failure<NoData>(kInstallFailed, "The update was installed, but restarting failed: " + why);
}

}  // namespace

UpdateSettings configured_update_settings(std::filesystem::path executable) {
  // The values are matched by position, so they must follow the member order of UpdateSettings;
  // two swapped strings would still compile.
  return {CV_UPDATE_ENDPOINT, CV_UPDATE_PUBKEY, CV_UPDATE_VERSION, std::move(executable)};
}

void check_for_updates(const UpdateSettings& settings, std::move_only_function<void(std::string)> done) {
  spawn(check(settings), std::string(kCheckFailed), std::move(done));
}

void update_app(const UpdateSettings& settings, std::move_only_function<void(std::string)> done) {
  // Two installations at once would write and rename over the same file.
  if (installing.exchange(true)) {
    // The refusal is posted so that `done` runs on an update thread here too. The flag is left set
    // because it belongs to the installation under way.
    asio::post(runtime().executor(), [done = std::move(done)]() mutable {
      done(failure<NoData>(kInstallFailed, "Another update is already running"));
    });
    return;
  }
  spawn(update(settings), std::string(kInstallFailed), [done = std::move(done)](std::string reply) mutable {
    // Cleared before `done` is called, so that a new attempt made in answer to the reply is not
    // refused.
    installing = false;
    done(std::move(reply));
  });
}

}  // namespace cv::app
