/*
 * Exercises the updater from its parsers up to whole updates: versions, publication times,
 * manifests, signatures, file replacement, and finally a check followed by a download and
 * installation against a test host. Many tests walk a table of cases and put the case's name or
 * input into the failure message. The host tests share a fixture that signs a package, publishes a
 * manifest for it and runs both asynchronous steps on one runtime. Routes must be set before the
 * check, and the release which the check yields is the one installed. After a refused update these
 * tests expect the target file to hold its old content.
 */
#include <cv/testing/update_host.hpp>

#include <cv/async/runtime.hpp>
#include <cv/updater/install.hpp>
#include <cv/updater/manifest.hpp>
#include <cv/updater/minisign.hpp>
#include <cv/updater/updater.hpp>
#include <cv/updater/version.hpp>
#include <cv/util/base64.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace cv::updater;
using cv::updater::test::read_file;
using cv::updater::test::write_file;

// ---------- versions ----------

TEST(Version, ReadsTheSemanticVersionForm) {
  struct Case {
    std::string text;
    std::string expect;  // the text form, or "!" for a refusal
  };
  // The two 20-digit cases sit on either side of the limit: 18446744073709551615 is the largest
  // 64-bit value, and one more must be refused instead of wrapping to 0. The accepted cases expect
  // their own text back, so parsing and printing are tested together.
  const std::vector<Case> cases{
      {"0.0.39", "0.0.39"},
      {"1.2.3-beta.1", "1.2.3-beta.1"},
      {"1.2.3-rc.1+build.007", "1.2.3-rc.1+build.007"},  // leading zeros are fine in build metadata
      {"1.2.3+exp.sha.5114f85", "1.2.3+exp.sha.5114f85"},
      {"18446744073709551615.0.0", "18446744073709551615.0.0"},
      {"18446744073709551616.0.0", "!"},
      {"v1.2.3", "!"},
      {"1.2", "!"},
      {"1.2.3.4", "!"},
      {"01.2.3", "!"},
      {"1.2.3-01", "!"},
      {"1.2.3-", "!"},
      {"1.2.3-a..b", "!"},
      {"1.2.3+", "!"},
      {"1.2.3-a_b", "!"},
      {"", "!"},
  };
  for (const auto& c : cases) {
    auto v = Version::parse(c.text);
    if (c.expect == "!") {
      EXPECT_FALSE(v) << c.text;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a version that was read.
      ASSERT_TRUE(v) << c.text << ": " << v.error();
      EXPECT_EQ(v->text(), c.expect);
    }
  }
}

TEST(Version, OrdersByPrecedence) {
  // Each version is lower than the next (the chain of the Semantic Versioning document, and more).
  const std::vector<std::string> ascending{
      "0.0.9",          "0.0.39",      "0.0.40-alpha", "0.0.40-alpha.1", "0.0.40-alpha.beta", "0.0.40-beta",
      "0.0.40-beta.2",  "0.0.40-beta.11", "0.0.40-rc.1", "0.0.40",      "0.1.0",             "1.0.0",
      "1.0.10",         "2.0.0-99999999999999999999", "2.0.0-a",
  };
  // Only neighbours are compared, in both directions, so one misplaced entry names the pair at
  // fault. beta.2 before beta.11 would fail if numbers were compared as text, and the identifier
  // of twenty nines does not fit in 64 bits, so it would fail if identifiers were converted to
  // integers.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = Version::parse(ascending[i]), b = Version::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a) << ascending[i + 1] << " > " << ascending[i];
  }
  // Build metadata takes no part in equality, so two versions can be equal and still print
  // differently.
  EXPECT_EQ(*Version::parse("1.0.0+build.1"), *Version::parse("1.0.0+build.2"));
  EXPECT_EQ(*Version::parse("1.0.0-rc.1+x"), *Version::parse("1.0.0-rc.1"));
}

// ---------- publication times ----------

TEST(PublicationTime, IsReadAsRfc3339AndShownInUtc) {
  // The expected text is in UTC and whole seconds. Fractions are cut, not rounded, so 09.999999999
  // stays 09. The offset is subtracted: 01:00 at +02:00 is 23:00 on the day before, and 20:15 at
  // -05:30 is 01:45 on the next day, here also the next year. The leap second 23:59:60 becomes the
  // following midnight.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"2026-01-05T07:08:09Z", "2026-01-05T07:08:09Z"},
      {"2026-01-05T07:08:09.5Z", "2026-01-05T07:08:09Z"},
      {"2026-01-05T07:08:09.999999999Z", "2026-01-05T07:08:09Z"},
      {"2026-01-05t07:08:09z", "2026-01-05T07:08:09Z"},
      {"2026-01-05T09:30:00+02:00", "2026-01-05T07:30:00Z"},
      {"2026-01-05T01:00:00+02:00", "2026-01-04T23:00:00Z"},
      {"2025-12-31T20:15:00-05:30", "2026-01-01T01:45:00Z"},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& [in, out] : cases) {
    auto t = parse_rfc3339(in);
    ASSERT_TRUE(t) << in << ": " << t.error();
    EXPECT_EQ(utc_text(*t), out) << in;
  }
  // Near misses of the accepted form: a missing time or zone, a blank for the 'T', a one-digit
  // month, month 13, 29 February in a common year, hour 24, a point without digits, an offset
  // without its colon and text after the end.
  for (std::string bad : {"2026-01-05", "2026-01-05T07:08:09", "2026-01-05 07:08:09Z", "2026-1-05T07:08:09Z",
                          "2026-13-05T07:08:09Z", "2025-02-29T07:08:09Z", "2026-01-05T24:00:00Z",
                          "2026-01-05T07:08:09.Z", "2026-01-05T07:08:09+0200", "2026-01-05T07:08:09Z trailing",
                          "next tuesday"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

// ---------- manifests ----------

TEST(Manifest, PicksTheVersionNotesDateAndThisPlatformsPackage) {
  // Taken from the running platform instead of written out, because both the package chosen and
  // the error texts depend on it.
  const std::string kPlain = platform_key(), kImage = platform_key() + "-appimage";
  // The signature is derived from the URL, so the last check of the loop can tell that both were
  // taken from the same entry. Reading a manifest does not verify signatures, which is why made-up
  // ones will do.
  auto package = [](const std::string& url) { return nlohmann::json{{"url", url}, {"signature", "sig-" + url}}; };
  struct Case {
    std::string name;
    nlohmann::json manifest;
    std::optional<std::string> kind;
    std::string expect;  // "version|notes|date|url", absent parts as "-", or the error text
  };
  // The cases fix the order of choice. With a kind, its own key comes before the plain one;
  // without a kind, the key with the suffix is not considered. The top-level "url" and "signature"
  // count only when "platforms" is absent: even an empty object there rules them out.
  const std::vector<Case> cases{
      {"full", {{"version", "0.0.40"}, {"notes", "Fixes"}, {"pub_date", "2026-01-05T07:08:09Z"},
                {"platforms", {{kPlain, package("p")}}}}, {}, "0.0.40|Fixes|2026-01-05T07:08:09Z|p"},
      {"leading v, null notes and date", {{"version", "v0.0.40"}, {"notes", nullptr}, {"pub_date", nullptr},
                                          {"platforms", {{kPlain, package("p")}}}}, {}, "0.0.40|-|-|p"},
      {"empty notes stay", {{"version", "0.0.40"}, {"notes", ""}, {"platforms", {{kPlain, package("p")}}}}, {},
       "0.0.40||-|p"},
      {"name for version", {{"name", "0.0.41"}, {"platforms", {{kPlain, package("p")}}}}, {}, "0.0.41|-|-|p"},
      {"version wins over name", {{"version", "0.0.41"}, {"name", "Release"}, {"platforms", {{kPlain, package("p")}}}},
       {}, "0.0.41|-|-|p"},
      {"other keys ignored", {{"version", "0.0.40"}, {"extra", {1, 2}}, {"platforms", {{kPlain, package("p")}}}}, {},
       "0.0.40|-|-|p"},
      {"the kind's key first", {{"version", "0.0.40"}, {"platforms", {{kPlain, package("p")}, {kImage, package("i")}}}},
       "appimage", "0.0.40|-|-|i"},
      {"then the plain key", {{"version", "0.0.40"}, {"platforms", {{kPlain, package("p")}}}}, "appimage",
       "0.0.40|-|-|p"},
      {"the kind's key only for that kind", {{"version", "0.0.40"}, {"platforms", {{kImage, package("i")}}}}, {},
       "The release JSON has no package for the platform " + kPlain},
      {"top-level package", {{"version", "0.0.40"}, {"url", "t"}, {"signature", "sig-t"}}, {}, "0.0.40|-|-|t"},
      {"no package for this platform",
       {{"version", "0.0.40"}, {"platforms", {{"windows-x86_64", package("w")}}}}, {},
       "The release JSON has no package for the platform " + kPlain},
      {"top level ignored beside platforms",
       {{"version", "0.0.40"}, {"url", "t"}, {"signature", "s"}, {"platforms", nlohmann::json::object()}}, {},
       "The release JSON has no package for the platform " + kPlain},
      {"no package at all", {{"version", "0.0.40"}}, {}, "The release JSON has no package for the platform " + kPlain},
      {"entry without signature", {{"version", "0.0.40"}, {"platforms", {{kPlain, {{"url", "p"}}}}}}, {},
       "The release JSON's platform " + kPlain + " has no text \"signature\""},
      {"bad date", {{"version", "0.0.40"}, {"pub_date", "5 Jan 2026"}, {"url", "t"}, {"signature", "s"}}, {},
       "The release JSON's \"pub_date\" is not valid: \"5 Jan 2026\" is not an RFC 3339 date-time"},
      {"notes not text", {{"version", "0.0.40"}, {"notes", 5}, {"url", "t"}, {"signature", "s"}}, {},
       "The release JSON's \"notes\" is not a text"},
      {"no version", {{"url", "t"}, {"signature", "s"}}, {}, "The release JSON has no text \"version\""},
      {"bad version", {{"version", "0.40"}, {"url", "t"}, {"signature", "s"}}, {},
       "The release JSON's version is not valid: Invalid version \"0.40\": expected major.minor.patch"},
      {"not an object", nlohmann::json::array(), {}, "The release JSON is not an object"},
  };
  for (const auto& c : cases) {
    const auto keys = platform_keys(c.kind);
    auto r = read_manifest(c.manifest.dump(), keys);
    // Success and failure are flattened into one string so that both fit the same table. Empty
    // notes give "0.0.40||-|p" while null or absent ones give "0.0.40|-|-|p", which keeps the two
    // apart.
    std::string got = r ? r->version.text() + "|" + r->notes.value_or("-") + "|" +
                              (r->published ? utc_text(*r->published) : "-") + "|" + r->package.url
                        : r.error();
    EXPECT_EQ(got, c.expect) << c.name;
    if (r) {
      EXPECT_EQ(r->package.signature, "sig-" + r->package.url) << c.name;
    }
  }
  const auto keys = platform_keys({});
  // The table dumps JSON values, which are always well formed, so cut-off text needs a check of
  // its own. Only the start of the message is compared; the detail after it is left open.
  auto broken = read_manifest("{\"version\": ", keys);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("The release JSON is not valid JSON: ")) << broken.error();
}

// ---------- signatures ----------

class Minisign : public ::testing::Test {
 protected:
  // Must stay the first member: members are built in the order of declaration, and the keys and
  // the package path below take their paths from it. It is also destroyed last, after the keys.
  cv::updater::test::TempDir dir;
  cv::updater::test::SigningKey signer{dir.path() / "key"};
  cv::updater::test::SigningKey other{dir.path() / "other"};
  fs::path package = dir.path() / "package";
  PublicKey key() const { return *read_public_key(signer.pubkey()); }
  void SetUp() override { write_file(package, "the new program\n"); }
};

TEST_F(Minisign, AcceptsBothFormsOfTheToolsSignatures) {
  for (bool legacy : {false, true}) {
    const std::string sig = signer.sign(package, legacy);
    // The form is the one asked for: "ED" pre-hashed, "Ed" legacy.
    auto file = cv::util::base64_decode(sig);
    ASSERT_TRUE(file);
    // The signature is base64 around a small text file, whose second line is base64 again. That
    // line holds 74 bytes (2 for the algorithm, 8 for the key id, 64 for the signature), which is
    // 100 characters, so the cut ends with the line.
    const auto line2 = file->substr(file->find('\n') + 1, 100);
    auto raw = cv::util::base64_decode(line2.substr(0, line2.find('\n')));
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->substr(0, 2), legacy ? "Ed" : "ED");
    auto ok = verify(read_file(package), sig, key());
    EXPECT_TRUE(ok) << (legacy ? "legacy: " : "prehashed: ") << ok.error();
  }
}

TEST_F(Minisign, RefusesWhatDoesNotMatch) {
  const std::string data = read_file(package);
  const std::string sig = signer.sign(package);
  const std::string legacy = signer.sign(package, true);
  std::string file = *cv::util::base64_decode(sig);
  // Swaps the text of the trusted comment and leaves both signature lines alone. The package
  // signature therefore still matches, and only the second signature, which covers the comment,
  // can fail. The 18 is the length of "\ntrusted comment: ", newline included.
  auto with_comment = [&](const std::string& comment) {
    std::string f = file;
    const auto at = f.find("\ntrusted comment: ") + 18;
    f.replace(at, f.find('\n', at) - at, comment);
    return cv::util::base64_encode(f);
  };
  std::string flipped = data;
  // Flips the lowest bit of the blank after "the", which makes it '!'. The length stays the same,
  // so the content alone is wrong; the case with an added byte covers the length.
  flipped[3] ^= 1;
  struct Case {
    std::string name, data, sig, expect;
  };
  // Whole messages are compared, so a case cannot pass by being refused at some other step. The
  // other key signs the same unchanged data correctly, which leaves the key as the only
  // difference.
  const std::vector<Case> cases{
      {"a changed byte", flipped, sig, "The signature verification failed"},
      {"a changed byte, legacy", flipped, legacy, "The signature verification failed"},
      {"a byte more", data + "x", sig, "The signature verification failed"},
      {"another key", data, other.sign(package), "The signature was created with a different key than the one provided"},
      {"a changed trusted comment", data, with_comment("corvallen 9.9.9"),
       "The trusted comment's signature verification failed"},
      {"not base64", data, "not base64!", "The signature is not valid base64"},
      {"not a signature file", data, cv::util::base64_encode("hello\n"), "The signature is not a minisign signature"},
      {"the public key in place of a signature", data, signer.pubkey(), "The signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.data, c.sig, key());
    // An assertion that ends the test, because error() may be called only when there is no value.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expect) << c.name;
  }
}

TEST_F(Minisign, ReadsOnlyAPublicKeyFile) {
  EXPECT_TRUE(read_public_key(signer.pubkey()));
  // An unset key has a message of its own, apart from that for a malformed one, and creating an
  // updater reports the same text.
  EXPECT_EQ(read_public_key("").error(), "The updater does not have a public key set.");
  const std::string pub = *cv::util::base64_decode(signer.pubkey());
  // A minisign public key is 42 bytes (2 for the algorithm, 8 for the key id, 32 for the key), so
  // its base64 line is 56 characters.
  const std::string key_line = pub.substr(pub.find('\n') + 1, 56);
  // The first case holds a genuine key line, but without the comment line that a key file starts
  // with. The others are a fragment, two lines of which the second is no key, and a signature
  // file.
  for (std::string bad : {cv::util::base64_encode(key_line), std::string("RWQ"), cv::util::base64_encode("x\ny\n"),
                          signer.sign(package)})
    EXPECT_EQ(read_public_key(bad).error(), "The updater's public key is not a minisign public key") << bad;
}

// ---------- installation ----------

TEST(ReplaceFile, PutsTheNewFileInPlaceWithTheOldMode) {
  cv::updater::test::TempDir dir;
  const fs::path target = dir.path() / "corvallen";
  write_file(target, "old");
  ::chmod(target.c_str(), 0750);
  fs::create_symlink(target, dir.path() / "link");

  // The call is given the link, yet the file behind it must change. Renaming a new file over the
  // link itself would leave `target` with its old content and turn the link into a plain file.
  ASSERT_TRUE(replace_file(dir.path() / "link", "new program"));
  EXPECT_EQ(read_file(target), "new program");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link"));  // the link still names the program
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission and set-id bits. The mode was set
  // by hand above, so the new file has it only if it was carried over.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The two entries are the program and the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "a temporary file was left";
}

TEST(ReplaceFile, ChangesNothingWhenItCannotInstall) {
  cv::updater::test::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  // A target that does not exist is an error, not a first installation: an update replaces a
  // program and does not create one.
  auto missing = replace_file(dir.path() / "gone", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Cannot find the installed program ")) << missing.error();
  auto folder = replace_file(dir.path() / "folder", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "The installed program " + (dir.path() / "folder").string() + " is not a file");
  EXPECT_TRUE(fs::is_directory(dir.path() / "folder"));
  // The one entry is the folder, so neither "gone" nor a temporary file was created on the way to
  // the two errors.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(InstallTarget, IsTheAppImageWhenOneRuns) {
  cv::updater::test::TempDir dir;
  write_file(dir.path() / "Corvallen.AppImage", "image");
  const fs::path exe = "/tmp/.mount_xyz/usr/bin/corvallen";
  ::unsetenv("APPIMAGE");
  // The environment belongs to the whole process. The variable is cleared first, in case the tests
  // themselves run with it set, and again at the end so that later tests do not see it. The
  // expected path is `exe` unchanged, although nothing here creates that file.
  EXPECT_EQ(install_target(exe).path, exe);
  EXPECT_EQ(install_target(exe).kind, std::nullopt);
  ::setenv("APPIMAGE", (dir.path() / "Corvallen.AppImage").c_str(), 1);
  EXPECT_EQ(install_target(exe).path, dir.path() / "Corvallen.AppImage");
  EXPECT_EQ(install_target(exe).kind, "appimage");
  ::setenv("APPIMAGE", (dir.path() / "gone").c_str(), 1);  // a stale variable is not trusted
  EXPECT_EQ(install_target(exe).path, exe);
  ::unsetenv("APPIMAGE");
}

// ---------- the updater against an https host ----------

TEST(UpdaterSetUp, RefusesWhatCannotUpdateSafely) {
  cv::updater::test::TempDir dir;
  cv::updater::test::SigningKey signer(dir.path());
  const std::string key = signer.pubkey();
  struct Case {
    Config config;
    std::string expect;
  };
  const std::vector<Case> cases{
      {{.endpoint = "", .pubkey = key, .current_version = "0.0.39"}, "Updater does not have any endpoints set."},
      {{.endpoint = "http://updates.example/latest.json", .pubkey = key, .current_version = "0.0.39"},
       "The update endpoint must be an https address: http://updates.example/latest.json"},
      {{.endpoint = "https://", .pubkey = key, .current_version = "0.0.39"},
       "The update endpoint must be an https address: https://"},
      {{.endpoint = "https://updates.example/latest.json", .pubkey = "", .current_version = "0.0.39"},
       "The updater does not have a public key set."},
      {{.endpoint = "https://updates.example/latest.json", .pubkey = key, .current_version = "0.39"},
       "Invalid version \"0.39\": expected major.minor.patch"},
  };
  for (const auto& c : cases) {
    auto u = Updater::create(c.config);
    ASSERT_FALSE(u) << c.expect;
    EXPECT_EQ(u.error(), c.expect);
  }
  // The scheme is accepted in capitals too. Nothing has to answer at this address for creation to
  // succeed; the host is first needed by the check.
  EXPECT_TRUE(Updater::create({.endpoint = "HTTPS://updates.example/latest.json", .pubkey = key, .current_version = "0.0.39"}));
}

// A route for the manifest (null: the offer of the package) and one for the package, and how far it gets.
struct HostCase {
  std::string name;
  nlohmann::json manifest_route;
  nlohmann::json package_route;
  std::string expect;
};

class UpdaterHost : public ::testing::Test, protected cv::updater::test::Publisher {
 protected:
  cv::async::Runtime rt{2};

  Updater updater(Limits limits = {}) {
    // The running version is one patch below the 0.0.40 that the manifests here offer, so a check
    // that works finds an update.
    return *Updater::create(
        {.endpoint = host.url("/latest.json"), .pubkey = signer.pubkey(), .current_version = "0.0.39", .limits = limits});
  }
  // How far an update of `target` got: "check: <error>", "no update", "installed" or "install: <error>".
  std::string attempt(const Limits& limits, const fs::path& target) {
    auto u = updater(limits);
    // The result has two layers: the outer one tells whether the check worked, the inner one
    // whether it found a release. Both must hold before the double dereference below.
    auto release = rt.block_on(u.check());
    if (!release) return "check: " + release.error();
    if (!*release) return "no update";
    auto done = rt.block_on(u.download_and_install(**release, target, {}));
    return done ? "installed" : "install: " + done.error();
  }
  // A manifest offering `package` (signed) at /package as 0.0.40, with `package_route` serving it.
  void offer(const fs::path& package, nlohmann::json package_route) {
    // The file is signed as it is on disk at this moment, so it must be written before this call.
    // `package_route` is independent of it: a test can sign one content and have the host serve
    // another, stall or trickle.
    nlohmann::json manifest{{"version", "0.0.40"},
                            {"platforms", {{platform_key(), {{"url", host.url("/package")}, {"signature", signer.sign(package)}}}}}};
    host.routes(nlohmann::json{{"/latest.json", {{"body", manifest.dump()}}}, {"/package", package_route}}.dump());
  }
};

TEST_F(UpdaterHost, DownloadsVerifiesAndInstallsWithProgress) {
  const fs::path package = dir.path() / "new";
  std::string bytes(100'000, 'p');
  write_file(package, bytes);
  offer(package, {{"file", package.string()}});
  const fs::path target = dir.path() / "installed";
  write_file(target, "old");

  auto u = updater();
  auto release = rt.block_on(u.check());
  ASSERT_TRUE(release) << release.error();
  ASSERT_TRUE(*release);
  std::size_t received = 0;
  std::optional<std::uint64_t> total;
  bool finished = false;
  // Chunk sizes are summed, so the test does not depend on how the transfer is divided. The
  // callbacks refer to local variables, which outlive them because block_on returns only after the
  // update has ended.
  Progress progress{.on_chunk = [&](std::size_t n, std::optional<std::uint64_t> t) { received += n, total = t; },
                    .on_finish = [&] { finished = true; }};
  auto done = rt.block_on(u.download_and_install(**release, target, std::move(progress)));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(target), bytes);
  EXPECT_EQ(received, bytes.size());
  // An optional without a value equals no number, so this also fails when the length was not
  // reported at all.
  EXPECT_EQ(total, bytes.size());
  EXPECT_TRUE(finished);
  // The whole list is compared: the manifest is requested first, the package once after it, and
  // each with its own media type.
  EXPECT_EQ(host.requests(), (std::vector<std::string>{"GET /latest.json application/json",
                                                       "GET /package application/octet-stream"}));
}

TEST_F(UpdaterHost, StopsAtTheSizeAndTimeLimits) {
  const fs::path package = dir.path() / "new";
  write_file(package, "small");
  const fs::path target = dir.path() / "installed";
  write_file(target, "old");
  // Small values keep the test short: a stalled response ends after about a second, and a few
  // kilobytes are enough to pass the size limits.
  const Limits tight{.connect_timeout = 2000ms, .read_timeout = 1000ms, .max_manifest_bytes = 4096,
                     .max_package_bytes = 64 * 1024};
  // A stall before the response head and one within the body give different messages. Size is
  // enforced in two ways. An announced length of 65537, one above the limit, is refused although
  // the body is only "small". The streamed package is caught while it is read, since 1000 chunks
  // of 1024 bytes are 1,024,000 bytes.
  const std::vector<HostCase> cases{
      {"manifest never answered", {{"stall", "head"}}, {}, "check: Timed out waiting for the update server"},
      {"manifest stops midway", {{"stall", "body"}}, {}, "check: Timed out reading from the update server"},
      {"manifest too large", {{"chunks", {"x", 5000}}}, {}, "check: The release JSON is larger than the limit of 4096 bytes"},
      {"package stops midway", nullptr, {{"stall", "body"}}, "install: Timed out reading from the update server"},
      {"package announced too large", nullptr, {{"declaredLength", 64 * 1024 + 1}, {"body", "small"}},
       "install: The update package is larger than the limit of 65536 bytes"},
      {"package streams too much", nullptr, {{"chunks", {std::string(1024, 'x'), 1000}}},
       "install: The update package is larger than the limit of 65536 bytes"},
  };
  for (const auto& c : cases) {
    offer(package, c.package_route);
    // Cases with a manifest route of their own are expected to end in the check, so what the
    // package route serves does not matter to them.
    if (!c.manifest_route.is_null())
      host.routes(nlohmann::json{{"/latest.json", c.manifest_route}}.dump());
    const std::string got = attempt(tight, target);
    EXPECT_EQ(got, c.expect) << c.name;
    // Checked after each case, because a download that breaks off midway must not have touched the
    // installed file.
    EXPECT_EQ(read_file(target), "old") << c.name;
  }
}

TEST_F(UpdaterHost, FetchesThePackageOnlyOverHttps) {
  const fs::path package = dir.path() / "new";
  write_file(package, "signed package");
  const fs::path target = dir.path() / "installed";
  const std::string port = host.url("/").substr(std::string("https://127.0.0.1:").size());  // "NNNN/"
  // `port` keeps the slash after the number, as in "4433/", so that it can end an address;
  // `number` is without it, for addresses that go on with something else.
  const std::string number = port.substr(0, port.size() - 1);
  // The package offered at `url`, and the outcome of installing it over "old".
  auto install_from = [&](const std::string& url) {
    write_file(target, "old");
    nlohmann::json manifest{{"version", "0.0.40"},
                            {"platforms", {{platform_key(), {{"url", url}, {"signature", signer.sign(package)}}}}}};
    // The package is served and its signature is genuine, so a refusal can only be due to the
    // address.
    host.routes(nlohmann::json{{"/latest.json", {{"body", manifest.dump()}}}, {"/package", {{"file", package.string()}}}}.dump());
    auto u = updater();
    auto release = rt.block_on(u.check());
    // The check succeeds even for addresses refused later: the package address is judged when the
    // download starts, not when the manifest is read.
    EXPECT_TRUE(release && *release) << url;
    return rt.block_on(u.download_and_install(**release, target, {}));
  };
  const std::string http = "http://127.0.0.1:" + port;
  // Besides other schemes, in small and capital letters, the list has text that is no absolute
  // address with a host: one without a scheme, one without a host, the empty text and one with a
  // letter in its port.
  const std::vector<std::string> refused{http,          "HTTP://127.0.0.1:" + port, "ftp://127.0.0.1/package",
                                         "file:///etc/passwd", "//127.0.0.1:" + port,  "https://",    "",
                                         "https://127.0.0.1:" + number + "x/package"};
  for (const auto& url : refused) {
    auto done = install_from(url);
    ASSERT_FALSE(done) << url;
    EXPECT_EQ(done.error(), "The update package must be an https address: " + url);
    EXPECT_EQ(read_file(target), "old") << url;
  }
  // The host saw requests for the manifest only, so no refused address led to a download. This has
  // to come before the loop below, which does fetch the package.
  for (const auto& line : host.requests()) EXPECT_EQ(line, "GET /latest.json application/json");
  // Read as the HTTP client reads it: other spellings of an https address are fetched over https.
  for (const std::string& url : {"https:/127.0.0.1:" + number + "/package", " HTTPS:\\\\127.0.0.1:" + number + "\\package\n"}) {
    auto done = install_from(url);
    EXPECT_TRUE(done) << url << ": " << done.error();
    EXPECT_EQ(read_file(target), "signed package") << url;
  }
}

TEST_F(UpdaterHost, ASlowOrEndlessHostEndsTheDownload) {
  const std::string piece(4096, 'p');
  const fs::path package = dir.path() / "new";
  std::string bytes;
  // 30 pieces of 4096 bytes are 122,880 bytes, exactly what the steady cases trickle, so the
  // signature matches what arrives.
  for (int i = 0; i < 30; ++i) bytes += piece;
  write_file(package, bytes);
  const fs::path target = dir.path() / "installed";
  // The read timeout is longer than the deadline, so it cannot be what ends a download here. That
  // leaves the deadline of 4 seconds and the minimum of 1024 bytes in each window of 1 second.
  const Limits paced{.read_timeout = 20'000ms, .download_deadline = 4000ms, .rate_window = 1000ms, .min_rate_bytes = 1024};
  // One byte every 100 ms is about 10 bytes a window, far below 1024, though the host never falls
  // silent for long. 4096 bytes every 20 ms is about 200 KiB/s and passes the rate check, but
  // 100,000 such pieces would take over half an hour, so the deadline ends it. Announcing a length
  // changes neither outcome.
  const std::vector<HostCase> cases{
      // About 1.5 s at 80 KiB/s: several windows, each well above the minimum.
      {"slow but steady", nullptr, {{"trickle", {piece, 50, 30}}}, "installed"},
      {"slow but steady, length announced", nullptr, {{"trickle", {piece, 50, 30}}, {"announce", true}}, "installed"},
      {"a byte now and then", nullptr, {{"trickle", {"p", 100, 1000}}},
       "install: The update server sent less than 1024 bytes in 1 second"},
      {"a byte now and then, length announced", nullptr, {{"trickle", {"p", 100, 1000}}, {"announce", true}},
       "install: The update server sent less than 1024 bytes in 1 second"},
      {"fast enough, never done", nullptr, {{"trickle", {piece, 20, 100'000}}},
       "install: The update server did not send everything within 4 seconds"},
      {"manifest a byte now and then", {{"trickle", {" ", 100, 1000}}}, {},
       "check: The update server sent less than 1024 bytes in 1 second"},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because the steady ones replace it.
    write_file(target, "old");
    offer(package, c.package_route);
    if (!c.manifest_route.is_null()) host.routes(nlohmann::json{{"/latest.json", c.manifest_route}}.dump());
    const std::string got = attempt(paced, target);
    EXPECT_EQ(got, c.expect) << c.name;
    // Either the complete new file or the untouched old one; a partial download would match
    // neither.
    EXPECT_EQ(read_file(target), got == "installed" ? bytes : "old") << c.name;
  }
}

}  // namespace
