/*
 * Checks the utility library's identifiers, clock, digests, base64, random source and text
 * helpers, mostly against tables of known answers. Version 7 UUIDs are tested twice over: through
 * the public call with the real clock and several threads, and through the generator with times
 * and seeds passed in, which makes rare cases such as a clock going back repeatable. Small helpers
 * unpack the timestamp and counter from an id, so the tests can compare fields and not just text.
 */
#include <cv/util/text.hpp>
#include <cv/util/util.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace {

using cv::util::detail::Uuid7Generator;

// The digit opening the third group is the version. The one opening the fourth holds the variant
// bits 10 on top, which leaves 8, 9, a or b.
constexpr const char* kUuidV4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
constexpr const char* kUuidV7 = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// Eight digits, then four more past the hyphen at index 8, make the 48-bit millisecond timestamp.
std::uint64_t timestamp_of(const std::string& v7) {
  std::string hex = v7.substr(0, 8) + v7.substr(9, 4);
  return std::stoull(hex, nullptr, 16);
}

// The 42-bit counter spread over the 12 bits after the version and the 30 bits after the variant.
std::uint64_t counter_of(const std::array<std::uint8_t, 16>& b) {
  // The masks strip the version nibble and the two variant bits, leaving 4 + 8 = 12 high bits and
  // 6 + 24 = 30 low ones. A counter of 2^41 - 1 thus comes back from hi = 0x7ff and lo =
  // 0x3fffffff.
  std::uint64_t hi = (std::uint64_t{b[6]} & 0x0f) << 8 | b[7];
  std::uint64_t lo = (std::uint64_t{b[8]} & 0x3f) << 24 | std::uint64_t{b[9]} << 16 | std::uint64_t{b[10]} << 8 | b[11];
  return hi << 30 | lo;
}

// Reads the first six bytes, most significant first: 1000 is stored as 00 00 00 00 03 e8.
std::uint64_t ms_of(const std::array<std::uint8_t, 16>& b) {
  std::uint64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = ms << 8 | b[i];
  return ms;
}

TEST(Uuid, V4IsRandomAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = cv::util::uuid_v4();
    EXPECT_THAT(id, ::testing::MatchesRegex(kUuidV4));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Uuid, V7CarriesTheTimeAndIncreasesStrictly) {
  const auto before = static_cast<std::uint64_t>(cv::util::now_ms());
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(cv::util::uuid_v7());  // many per millisecond
  // One millisecond of slack on the upper bound.
  const auto after = static_cast<std::uint64_t>(cv::util::now_ms()) + 1;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_THAT(ids[i], ::testing::MatchesRegex(kUuidV7));
    if (i > 0) {
      // Comparing text is enough: the digits are lowercase, fixed in width and start with the
      // timestamp, so string order is the order of the values.
      ASSERT_LT(ids[i - 1], ids[i]) << "at " << i;
    }
  }
  EXPECT_GE(timestamp_of(ids.front()), before);
  EXPECT_LE(timestamp_of(ids.back()), after);
}

TEST(Uuid, V7IncreasesAcrossThreads) {
  constexpr int kThreads = 4, kEach = 5000;
  // Sized before the threads start, so each one appends to its own vector and no lock is needed
  // here.
  std::vector<std::vector<std::string>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&per, t] {
      for (int i = 0; i < kEach; ++i) per[t].push_back(cv::util::uuid_v7());
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& ids : per) {
    // is_sorted lets equal neighbours through; the size of the merged set below is what rules out
    // duplicates, within a thread and between threads.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
}

TEST(Uuid, V7GeneratorRule) {
  struct Step {
    const char* what;
    std::uint64_t now;
    std::uint64_t seed;
    std::uint64_t want_ms;
    std::uint64_t want_counter;
  };
  constexpr std::uint64_t kMax42 = (std::uint64_t{1} << 42) - 1;
  constexpr std::uint64_t kTop41 = (std::uint64_t{1} << 41) - 1;
  // The steps share one generator, so their order matters. An all-ones seed loses its top bit and
  // starts the counter at 2^41 - 1; the next two calls ignore their seed and reach 2^41 and 2^41 +
  // 1. At 1001 the seed 2^42 - 4 loses bit 41 and gives 2^41 - 4. Clearing that bit leaves at
  // least 2^41 steps before the counter can overflow.
  const std::vector<Step> steps{
      {"first id: random start with the top bit clear", 1000, ~std::uint64_t{0}, 1000, kTop41},
      {"same millisecond: count on", 1000, 5, 1000, kTop41 + 1},
      {"clock went back: keep the timestamp, count on", 990, 5, 1000, kTop41 + 2},
      {"later millisecond: fresh start", 1001, kMax42 - 3, 1001, kMax42 - 3 - (std::uint64_t{1} << 41)},
      {"later millisecond with an almost full counter", 1002, kTop41, 1002, kTop41},
  };
  Uuid7Generator gen;
  // Empty text sorts before any id, so the first comparison passes.
  std::string previous;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto b = gen.next(s.now, s.seed, 0xdeadbeef);
    EXPECT_EQ(ms_of(b), s.want_ms);
    EXPECT_EQ(counter_of(b), s.want_counter);
    EXPECT_EQ(b[6] >> 4, 7);
    EXPECT_EQ(b[8] >> 6, 2);
    // The top byte of 0xdeadbeef, which shows that the third argument begins right after the
    // counter.
    EXPECT_EQ(b[12], 0xde);
    auto text = cv::util::detail::format_uuid(b);
    EXPECT_LT(previous, text);
    previous = text;
  }
}

TEST(Uuid, V7CounterOverflowAdvancesTheTimestamp) {
  constexpr std::uint64_t kMax42 = (std::uint64_t{1} << 42) - 1;
  // Starts one short of the full counter. The first call reaches the maximum; the second cannot
  // count on within 5000, so it moves to 5001 and takes its counter, 9, from the seed.
  Uuid7Generator gen(5000, kMax42 - 1);
  auto last_count = gen.next(5000, 9, 0);
  EXPECT_EQ(ms_of(last_count), 5000u);
  EXPECT_EQ(counter_of(last_count), kMax42);
  auto overflow = gen.next(5000, 9, 0);
  EXPECT_EQ(ms_of(overflow), 5001u);
  EXPECT_EQ(counter_of(overflow), 9u);
  EXPECT_LT(cv::util::detail::format_uuid(last_count), cv::util::detail::format_uuid(overflow));
  // The advanced timestamp is kept while the clock has not caught up with it.
  auto after = gen.next(5000, 1, 0);
  EXPECT_EQ(ms_of(after), 5001u);
  EXPECT_EQ(counter_of(after), 10u);
}

TEST(Clock, NowMsIsUtcMilliseconds) {
  const double a = cv::util::now_ms();
  const double sys = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  // The two clocks are read one after the other, so the tolerance of five seconds allows for a
  // slow machine.
  EXPECT_NEAR(a, sys, 5000.0);
  EXPECT_GT(a, 1.7e12);  // after 2023
}

TEST(Digest, KnownVectors) {
  struct Case {
    std::string input;
    std::string sha256;
    std::string sha384;
  };
  const std::vector<Case> cases{
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::util::sha256_hex(c.input), c.sha256) << c.input;
    EXPECT_EQ(cv::util::sha384_hex(c.input), c.sha384) << c.input;
  }
  // The length 3 keeps the NUL in the input; a digest that stopped there would equal that of "a".
  EXPECT_NE(cv::util::sha256_hex(std::string("a\0b", 3)), cv::util::sha256_hex("a"));
  EXPECT_EQ(cv::util::to_hex(cv::util::sha256("abc")), cases[1].sha256);
  // RFC 7693 appendix A.
  EXPECT_EQ(cv::util::to_hex(cv::util::blake2b512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
}

TEST(Base64, StandardRoundTripsTheRfcVectors) {
  // The last case yields the sextets 62, 63, 60 and 0, so it covers both characters that differ in
  // the URL-safe alphabet, and a NUL byte.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(cv::util::base64_encode(plain), encoded);
    auto back = cv::util::base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, RejectsMalformedText) {
  // In turn: short, absent and excess padding, a foreign character, text after padding, the
  // URL-safe alphabet, and a space.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "-_8A", "Zm 9v"}) {
    auto r = cv::util::base64_decode(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_EQ(r.error(), "invalid base64");
    }
  }
}

TEST(Base64, UrlSafeWithoutPadding) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {std::string("\xfb\xff", 2), "-_8"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(cv::util::base64url_encode(plain), encoded);
    auto back = cv::util::base64url_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(cv::util::base64url_decode("Zg=="), "f");  // padding tolerated
  // A lone "Z" carries six bits, too few for a byte.
  for (const char* bad : {"+/8", "Z", "Zm9v!", "Zg=x"}) EXPECT_FALSE(cv::util::base64url_decode(bad)) << bad;
}

TEST(Base64, PkceChallengeFromTheRfc7636Example) {
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The challenge encodes the 32 raw digest bytes, not their hex text.
  EXPECT_EQ(cv::util::base64url_encode(cv::util::sha256(verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Random, BytesAndNumbersVary) {
  std::set<std::uint64_t> numbers;
  for (int i = 0; i < 100; ++i) numbers.insert(cv::util::random_u64());
  // A repeat among 100 draws of 64 bits is too unlikely to make this test flaky.
  EXPECT_EQ(numbers.size(), 100u);
  EXPECT_EQ(cv::util::random_bytes(33).size(), 33u);
  EXPECT_NE(cv::util::random_bytes(16), cv::util::random_bytes(16));
}

TEST(Text, Utf8ValidationTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\xc3", false},               // truncated
      {"\xc0\xaf", false},           // overlong
      {"\xed\xa0\x80", false},       // surrogate
      {"\xf4\x90\x80\x80", false},   // past U+10FFFF
      {"ok\x80", false},             // stray continuation byte
      {"eight ascii then \xc3\xa9 and \xe2\x82", false},  // bad after a fast ASCII run
  };
  for (const auto& c : cases) EXPECT_EQ(cv::util::valid_utf8(c.text), c.valid) << c.text;
}

TEST(Text, AsciiLowerLeavesOtherBytesAlone) {
  EXPECT_EQ(cv::util::ascii_lower("Bearer MAC"), "bearer mac");
  // The first two bytes are a capital É, which Unicode lowering would turn into \xc3\xa9; here
  // only the T changes.
  EXPECT_EQ(cv::util::ascii_lower("\xc3\x89T\xc3\xa9"), "\xc3\x89t\xc3\xa9");
}

TEST(Text, Utf8EverywhereLooksIntoEveryTextAndKey) {
  const std::string bad = "\xff", truncated = "\xc3", surrogate = "\xed\xa0\x80";
  struct Case {
    const char* name;
    nlohmann::ordered_json value;
    bool valid;
  };
  // In these braces a list made up of pairs that start with text becomes an object, and other
  // lists become arrays.
  const Case cases[] = {
      {"plain values", {{"a", 1}, {"b", {true, nullptr, 2.5}}, {"\xc3\xa9", "\xf0\x9f\x98\x80"}}, true},
      {"empty", nlohmann::ordered_json::object(), true},
      {"top-level text", bad, false},
      {"member value", {{"a", truncated}}, false},
      {"member key", {{bad, "x"}}, false},
      {"deep in arrays", {{"a", {1, {{"b", {"ok", surrogate}}}}}}, false},
      {"key deep in an object", {{"a", {{"b", {{surrogate, 1}}}}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cv::util::utf8_everywhere(c.value), c.valid) << c.name;
    // Runs the same value through the key-sorting json type too, as the check must accept both.
    EXPECT_EQ(cv::util::utf8_everywhere(nlohmann::json(c.value)), c.valid) << c.name;
  }
}

}  // namespace
