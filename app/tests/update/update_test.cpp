/*
 * The update commands are tested by their visible results: a manifest and a package are published
 * on a local https host, a command runs against them, and its JSON reply is compared. Checks run
 * inside the test process. Installations that may succeed run in a copied probe program, because
 * success overwrites the program file and replaces the running process. The host's routes must be
 * set before a command starts; its request log then shows how far the command got.
 */
#include <cv/app/update.hpp>
#include <cv/testing/update_host.hpp>

#include <cv/updater/manifest.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <future>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using cv::updater::test::read_file;
using cv::updater::test::write_file;

const std::string kPlatform = cv::updater::platform_key();

// The current version fills both version fields, since an offer that is not newer is not reported:
// a manifest with 0.0.38 still answers 0.0.39 twice.
std::string no_update(const std::string& v) {
  return R"({"success":true,"data":{"currentVersion":")" + v + R"(","availableVersion":")" + v +
         R"(","releaseDate":"","releaseNotes":"","hasUpdate":false}})";
}
// dump() adds the quotes and escapes around the message, so the literal before it ends without an
// opening quote.
std::string failed(const std::string& message) {
  return R"({"success":false,"error":{"code":"UPDATER-FAILED","message":)" + json(message).dump() + "}}";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class UpdateCommands : public ::testing::Test, protected cv::updater::test::Publisher {
 protected:
  // Its public key never reaches the settings, so its signatures are well formed but come from the
  // wrong key.
  cv::updater::test::SigningKey stranger{dir.path() / "stranger"};
  // The new program: tells who it is and with which arguments it was started.
  fs::path package = dir.path() / "package";
  // The shell expands $$ to its own process id, so a restart that replaces the process prints the
  // id the old program had.
  std::string package_bytes = "#!/bin/sh\necho \"restarted pid=$$ args=$*\"\n";

  void SetUp() override { write_file(package, package_bytes); }

  std::string endpoint() const { return host.url("/latest.json"); }
  // The program path names a file that no test creates, so these settings suit commands that end
  // before installing anything.
  cv::app::UpdateSettings settings(std::string endpoint) const {
    return {std::move(endpoint), signer.pubkey(), "0.0.39", dir.path() / "not-installed"};
  }
  json manifest(const std::string& version, json extra = json::object()) const {
    // The doubled braces matter: the JSON library reads a list of name and value pairs as an
    // object, while a lone pair without the outer braces would become an array.
    json m{{"version", version},
           {"platforms", {{kPlatform, {{"url", host.url("/package")}, {"signature", signer.sign(package)}}}}}};
    // update() replaces whole top-level members, so a "platforms" in `extra` would drop the signed
    // entry above.
    m.update(extra);
    return m;
  }
  static json body(const json& value) { return {{"body", value.dump()}}; }

  // Turns the callback into a blocking call. The promise lives in this frame, which get() holds
  // open until the reply is set; without a reply the test would hang.
  std::string check(const cv::app::UpdateSettings& s) {
    std::promise<std::string> reply;
    auto answer = reply.get_future();
    cv::app::check_for_updates(s, [&reply](std::string r) { reply.set_value(std::move(r)); });
    return answer.get();
  }
};

TEST_F(UpdateCommands, CheckAnswersTheUpdateInfoOrTheFailure) {
  struct Case {
    std::string name;
    json manifest_route;
    std::string endpoint;  // empty: the host's
    std::string expect;
  };
  const std::string offered = R"({"success":true,"data":{"currentVersion":"0.0.39","availableVersion":")";
  // The date 09:38:09.5+02:00 becomes 07:38:09Z: two hours are taken off and the fraction is
  // dropped. A leading v and build metadata do not make a version newer, while 0.0.40-beta.1 does
  // rank above 0.0.39. Missing notes get a default text but empty notes stay empty, and a null
  // date counts as missing. A manifest without this platform fails even when its version is not
  // newer.
  const std::vector<Case> cases{
      {"204", {{"status", 204}}, "", no_update("0.0.39")},
      {"the same version", body(manifest("0.0.39", {{"notes", "n"}, {"pub_date", "2026-01-05T07:08:09Z"}})), "",
       no_update("0.0.39")},
      {"an older version", body(manifest("0.0.38")), "", no_update("0.0.39")},
      {"the same version with build metadata", body(manifest("v0.0.39+build.2")), "", no_update("0.0.39")},
      {"newer, with notes and a date at an offset",
       body(manifest("0.0.40", {{"notes", "Fixes\nand more"}, {"pub_date", "2026-01-05T09:38:09.5+02:00"}})), "",
       offered + R"(0.0.40","releaseDate":"2026-01-05T07:38:09Z","releaseNotes":"Fixes\nand more","hasUpdate":true}})"},
      {"newer, without notes or date", body(manifest("0.0.40")), "",
       offered + R"(0.0.40","releaseDate":"Unknown release date","releaseNotes":"No release notes available","hasUpdate":true}})"},
      {"newer, with empty notes", body(manifest("v0.0.40-beta.1", {{"notes", ""}, {"pub_date", nullptr}})), "",
       offered + R"(0.0.40-beta.1","releaseDate":"Unknown release date","releaseNotes":"","hasUpdate":true}})"},
      {"500", {{"status", 500}, {"body", "oops"}}, "",
       failed("Failed to check for updates: Could not fetch a valid release JSON from the remote")},
      {"no manifest", {{"status", 404}}, "",
       failed("Failed to check for updates: Could not fetch a valid release JSON from the remote")},
      {"not JSON", {{"body", "<html>"}}, "",
       failed("Failed to check for updates: The release JSON is not valid JSON: expected value at line 1 column 1")},
      {"no package for this platform",
       body(json{{"version", "0.0.40"}, {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}), "",
       failed("Failed to check for updates: The release JSON has no package for the platform " + kPlatform)},
      {"no package for this platform, and nothing newer",
       body(json{{"version", "0.0.39"}, {"url", nullptr}, {"platforms", json::object()}}), "",
       failed("Failed to check for updates: The release JSON has no package for the platform " + kPlatform)},
      {"an http endpoint", body(manifest("0.0.40")), "http://127.0.0.1:1/latest.json",
       failed("Failed to get updater: The update endpoint must be an https address: http://127.0.0.1:1/latest.json")},
      {"no endpoint", body(manifest("0.0.40")), "-", failed("Failed to get updater: Updater does not have any endpoints set.")},
  };
  for (const auto& c : cases) {
    host.routes(json{{"/latest.json", c.manifest_route}}.dump());
    // An empty string already stands for the host's endpoint, so "-" stands for a truly empty one.
    const std::string endpoint_url = c.endpoint.empty() ? endpoint() : c.endpoint == "-" ? "" : c.endpoint;
    EXPECT_EQ(check(settings(endpoint_url)), c.expect) << c.name;
  }
  // The check only looks.
  for (const auto& line : host.requests()) EXPECT_EQ(line, "GET /latest.json application/json");
}

TEST_F(UpdateCommands, CheckTrustsOnlyVerifiedCertificates) {
  host.routes(json{{"/latest.json", body(manifest("0.0.40"))}}.dump());
  cv::updater::test::TempDir elsewhere;
  auto other = cv::updater::test::make_pki(elsewhere.path());
  // This authority did not issue the host's certificate. It has to be in place before check()
  // opens its connection.
  cv::updater::test::CertFile other_trust(other.ca);
  const std::string reply = check(settings(endpoint()));
  EXPECT_TRUE(reply.starts_with(R"({"success":false,"error":{"code":"UPDATER-FAILED","message":"Failed to check for updates: TLS handshake with 127.0.0.1:)"))
      << reply;
  EXPECT_NE(reply.find("certificate verify failed"), std::string::npos) << reply;
  // The handshake fails before any HTTP request is sent, so the host logs nothing.
  EXPECT_TRUE(host.requests().empty());
}

// update_app in a copy of the probe program: a failure is answered, an installation restarts the copy.
TEST_F(UpdateCommands, InstallAnswersTheFailureOrRestarts) {
  const std::string restarted = "restarted";
  struct Case {
    std::string name;
    json manifest_route;
    json package_route;
    std::string endpoint;  // empty: the host's
    std::string expect;    // the last line of the output: the reply, or the new program's greeting
  };
  const json good_package{{"file", package.string()}};
  // The manifest's signature covers package_bytes alone, so one added line must make verification
  // fail.
  const json tampered{{"body", package_bytes + "rm -rf ~\n"}};
  json other_key = manifest("0.0.40");
  // Only the signature differs from a good manifest, so the key alone can cause the refusal.
  other_key["platforms"][kPlatform]["signature"] = stranger.sign(package);
  json legacy = manifest("0.0.40");
  legacy["platforms"][kPlatform]["signature"] = signer.sign(package, true);
  // The oversized package declares 600 MiB, 629145600 bytes, which is above the limit of
  // 536870912.
  const std::vector<Case> cases{
      {"204", {{"status", 204}}, good_package, "", R"({"success":true,"data":null})"},
      {"the same version", body(manifest("0.0.39")), good_package, "", R"({"success":true,"data":null})"},
      {"newer, with notes and date",
       body(manifest("0.0.40", {{"notes", "Fixes"}, {"pub_date", "2026-01-05T07:08:09Z"}})), good_package, "", restarted},
      {"newer, without notes or date", body(manifest("0.0.40")), good_package, "", restarted},
      {"newer, signed in the legacy form", body(legacy), good_package, "", restarted},
      {"500", {{"status", 500}}, good_package, "",
       failed("Failed to check for updates: Could not fetch a valid release JSON from the remote")},
      {"no package for this platform", body(json{{"version", "0.0.40"}, {"platforms", json::object()}}), good_package, "",
       failed("Failed to check for updates: The release JSON has no package for the platform " + kPlatform)},
      {"an http endpoint", body(manifest("0.0.40")), good_package, "http://127.0.0.1:1/latest.json",
       failed("Failed to get updater: The update endpoint must be an https address: http://127.0.0.1:1/latest.json")},
      {"a tampered package", body(manifest("0.0.40")), tampered, "",
       failed("Failed to install update: The signature verification failed")},
      {"a package signed with another key", body(other_key), good_package, "",
       failed("Failed to install update: The signature was created with a different key than the one provided")},
      {"no package at its address", body(manifest("0.0.40")), {{"status", 404}}, "",
       failed("Failed to install update: Download request failed with status: 404")},
      {"an oversized package", body(manifest("0.0.40")), {{"declaredLength", 600 * 1024 * 1024}}, "",
       failed("Failed to install update: The update package is larger than the limit of 536870912 bytes")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    host.routes(json{{"/latest.json", c.manifest_route}, {"/package", c.package_route}}.dump());
    const fs::path program = dir.path() / ("install-" + std::to_string(i)) / "corvallen";
    fs::create_directories(program.parent_path());
    // The probe finds its own file through /proc/self/exe, so running a copy makes the update
    // replace that copy and leaves the built probe intact for the next case.
    fs::copy_file(CV_UPDATE_PROBE, program);
    // The request log grows over all cases; this count marks where the present one begins.
    const auto before = host.requests().size();

    auto ran = cv::updater::test::run({program.string(), "install", c.endpoint.empty() ? endpoint() : c.endpoint,
                                       signer.pubkey(), "0.0.39"},
                                      {{"SSL_CERT_FILE", pki.ca.string()}});
    const auto out = lines(ran.out);
    // back() below needs at least one line. The probe flushes its "started" line early, as
    // buffered output would be lost when the process is replaced.
    ASSERT_FALSE(out.empty()) << c.name << ": " << ran.err;
    const bool installed = c.expect == restarted;
    // The greeting goes on with a process id and arguments, so just its first word is compared; a
    // reply must match in full.
    EXPECT_EQ(installed ? out.back().substr(0, restarted.size()) : out.back(), c.expect) << c.name << ": " << ran.err;
    EXPECT_EQ(read_file(program) == package_bytes, installed) << c.name;
    const auto requests = host.requests();
    const bool downloaded = std::any_of(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                                        [](const std::string& l) { return l.starts_with("GET /package"); });
    // Tells from the expected result whether the package should have been requested. "Failed to
    // install update" and a restart both come after that request, while a failed check, a refused
    // endpoint or a null success stops earlier.
    const bool offered = c.expect.find("Failed to check") == std::string::npos &&
                         c.expect.find("Failed to get") == std::string::npos && !c.expect.starts_with(R"({"success":true)");
    EXPECT_EQ(downloaded, offered) << c.name;
  }
}

TEST_F(UpdateCommands, RestartRunsTheNewProgramInPlaceOfTheOld) {
  host.routes(json{{"/latest.json", body(manifest("0.0.40"))}, {"/package", {{"file", package.string()}}}}.dump());
  const fs::path program = dir.path() / "app" / "corvallen";
  fs::create_directories(program.parent_path());
  fs::copy_file(CV_UPDATE_PROBE, program);
  ::chmod(program.c_str(), 0750);

  auto ran = cv::updater::test::run({program.string(), "install", endpoint(), signer.pubkey(), "0.0.39"},
                                    {{"SSL_CERT_FILE", pki.ca.string()}});
  EXPECT_EQ(ran.status, 0) << ran.err;
  const auto out = lines(ran.out);
  // A reply from the old program would add a third line.
  ASSERT_EQ(out.size(), 2u) << ran.out << ran.err;
  ASSERT_TRUE(out[0].starts_with("started pid="));
  // "started pid=" is 12 characters long, so the rest is the process id.
  const std::string pid = out[0].substr(12);
  // The same process, now running the new program with the old arguments; the command was never answered.
  EXPECT_EQ(out[1], "restarted pid=" + pid + " args=install " + endpoint() + " " + signer.pubkey() + " 0.0.39");
  EXPECT_EQ(read_file(program), package_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: the new file must take over the
  // 0750 of the old one.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The program has this directory to itself, so a leftover temporary or backup file would raise
  // the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), fs::directory_iterator()), 1);
  EXPECT_NE(ran.err.find("app_lib::update: Downloading update\n"), std::string::npos) << ran.err;
  // Searching for both records as one string also proves that nothing was logged between them.
  EXPECT_NE(ran.err.find("app_lib::update: Update download finished\napp_lib::update: Update installed; restarting\n"),
            std::string::npos)
      << ran.err;
}

TEST_F(UpdateCommands, OneUpdateAtATime) {
  const fs::path go = dir.path() / "go";
  // The host holds the manifest back until `go` exists. Offering the current version lets
  // update_app finish without replacing the test process.
  host.routes(json{{"/latest.json", {{"body", manifest("0.0.39").dump()}, {"holdUntil", go.string()}}}}.dump());
  auto call = [&] {
    // call() returns before the reply arrives, so the callback shares ownership of the promise to
    // keep it alive.
    auto reply = std::make_shared<std::promise<std::string>>();
    auto answer = reply->get_future();
    cv::app::update_app(settings(endpoint()), [reply](std::string r) { reply->set_value(std::move(r)); });
    return answer;
  };
  auto first = call();
  auto second = call();  // while the first waits for the manifest
  // This must be answered while `go` is still missing. If the second update queued behind the
  // first, get() would wait for a file written only afterwards.
  EXPECT_EQ(second.get(), failed("Failed to install update: Another update is already running"));
  write_file(go, "");
  EXPECT_EQ(first.get(), R"({"success":true,"data":null})");
  // The refused update never reached the host.
  EXPECT_EQ(host.requests().size(), 1u);
  EXPECT_EQ(call().get(), R"({"success":true,"data":null})");  // the next update may run
}

}  // namespace

namespace {

// Until the maker sets an endpoint, the build's own check says so; cvdev runs that same check.
TEST(UpdateBuildSettings, CvdevChecksWithTheBuildsEndpoint) {
  // With an endpoint built in, the check would contact it and the message expected below would not
  // come.
  if (!std::string_view(CV_UPDATE_ENDPOINT).empty()) GTEST_SKIP() << "this build has an update endpoint";
  cv::updater::test::TempDir data;
  auto ran = cv::updater::test::run({std::string(CV_BINARY_DIR) + "/tools/cvdev/cvdev", "invoke", "--data-dir",
                                     data.path().string(), "check_for_updates"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, failed("Failed to get updater: Updater does not have any endpoints set.") + "\n");
}

}  // namespace
