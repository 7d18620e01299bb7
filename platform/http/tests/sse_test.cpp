/*
 * Feeds event-stream text to SseParser and checks the events that come back. In the table test
 * each result is flattened to three strings, which gtest can compare and print. Every input runs
 * through two new parsers, once whole and once byte by byte, because a parser carries unfinished
 * lines, the last id and the retry time from one feed to the next. The other test relies on that
 * carried state and feeds one parser twice.
 */
#include <cv/http/sse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using cv::http::SseEvent;
using cv::http::SseParser;

struct Expect {
  std::string event, data, id;
};

std::vector<Expect> flatten(const std::vector<SseEvent>& events) {
  std::vector<Expect> out;
  for (const auto& e : events) out.push_back({e.event, e.data, e.id});
  return out;
}

bool operator==(const Expect& a, const Expect& b) { return a.event == b.event && a.data == b.data && a.id == b.id; }

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Expect;
// without it a failure would show raw bytes.
void PrintTo(const Expect& e, std::ostream* os) { *os << "{" << e.event << "|" << e.data << "|" << e.id << "}"; }

TEST(Sse, ParsesTheWireFormat) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<Expect> want;
  };
  // An id outlives its event: in "event: x\nid: 1\n\ndata: y\n\n" the first block has no data and
  // gives nothing, yet the second event carries id 1, while its type is back to "message".
  const std::vector<Case> cases{
      {"single event", "data: {\"a\":1}\n\n", {{"message", "{\"a\":1}", ""}}},
      {"multi-line data joined with LF", "data: {\"a\":\ndata: 1}\n\n", {{"message", "{\"a\":\n1}", ""}}},
      {"type and id", "event: ping\nid: 7\ndata: x\n\n", {{"ping", "x", "7"}}},
      {"comments ignored", ": keep-alive\ndata: x\n: more\n\n", {{"message", "x", ""}}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", {{"message", "a\nb", ""}}},
      {"CR line ends", "data: a\rdata: b\r\r", {{"message", "a\nb", ""}}},
      {"one leading space dropped only", "data:  two\ndata:none\n\n", {{"message", " two\nnone", ""}}},
      {"no colon: field with empty value", "data\n\n", {{"message", "", ""}}},
      {"event without data is not dispatched", "event: x\nid: 1\n\ndata: y\n\n", {{"message", "y", "1"}}},
      {"id persists and empty id clears", "id: 5\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {{"message", "a", "5"}, {"message", "b", "5"}, {"message", "c", ""}}},
      {"empty type means message", "event:\ndata: a\n\n", {{"message", "a", ""}}},
      {"leading BOM dropped", "\xEF\xBB\xBF" "data: a\n\n", {{"message", "a", ""}}},
      {"unknown fields ignored", "foo: bar\ndata: a\n\n", {{"message", "a", ""}}},
      {"unterminated event dropped", "data: a\n\ndata: b\n", {{"message", "a", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SseParser whole;
    EXPECT_EQ(flatten(whole.feed(c.input)), c.want);
    // The same bytes fed one at a time give the same events (splits inside CRLF, BOM and fields).
    SseParser bytewise;
    std::vector<SseEvent> events;
    // Each view covers one byte of a loop variable that is gone after the iteration, so the parser
    // has to copy what it keeps.
    for (char ch : c.input)
      for (auto& e : bytewise.feed(std::string_view(&ch, 1))) events.push_back(std::move(e));
    EXPECT_EQ(flatten(events), c.want);
  }
}

TEST(Sse, RetryAndLastEventId) {
  SseParser p;
  // One event only: the second block has a retry line but no data.
  EXPECT_EQ(p.feed("retry: 1500\nid: abc\ndata: x\n\nretry: 15x\n\n").size(), 1u);
  EXPECT_EQ(p.retry_ms(), 1500u) << "a retry value that is not all digits is ignored";
  EXPECT_EQ(p.last_event_id(), "abc");
  std::string with_nul = "id: a";
  // Added by hand because a string built from a plain literal would end at the NUL.
  with_nul.push_back('\0');
  with_nul += "b\ndata: y\n\n";
  auto events = p.feed(with_nul);
  ASSERT_EQ(events.size(), 1u);
  // The "abc" comes from the earlier feed, so this also shows that the id lasts across calls.
  EXPECT_EQ(events[0].id, "abc") << "an id containing NUL is ignored";
}

}  // namespace
