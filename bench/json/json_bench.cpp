// Throughput of our JSON reader and writer next to nlohmann's parse/dump on the two
// shapes the gateway moves most: a small MCP request and a large tool result.
#include <cv/json/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Split over five rounds in throughput: at 0.4 each round lasts at least 0.08 s.
double g_seconds = 0.4;  // per measurement; the best of several rounds is kept
// Each timed operation adds its result here; a volatile write cannot be optimised away, so the
// work that produced it stays.
volatile std::size_t g_sink = 0;

// Bytes per second of `op` over `bytes` of input: best of 5 rounds of at least g_seconds each.
double throughput(std::size_t bytes, const std::function<void()>& op) {
  for (int i = 0; i < 3; ++i) op();  // warm caches and the allocator
  double best = 0;
  for (int round = 0; round < 5; ++round) {
    std::size_t iterations = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
      // The clock is read once per 16 operations, so its cost hardly shows with small inputs. With
      // large ones a single batch may fill the round: 16 passes over 1 MiB at 200 MB/s already
      // take about 0.084 s.
      for (int k = 0; k < 16; ++k) op();
      iterations += 16;
      elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < g_seconds / 5);
    // The fastest round is kept because interference from other processes can only slow a round
    // down.
    best = std::max(best, static_cast<double>(bytes) * static_cast<double>(iterations) / elapsed);
  }
  return best;
}

std::string small_message() {
  return R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"get_forecast",)"
         R"("arguments":{"city":"Z\u00fcrich","units":"metric","days":3,"detail":true},)"
         R"("_meta":{"progressToken":"tok-7f3a9c"}}})";
}

// A tool result of about 1 MiB: many text content items of prose with some escapes and non-ASCII.
std::string large_result() {
  // Doubled backslashes leave JSON escapes in the text for the reader to decode, while the \xC3
  // pairs are UTF-8 bytes that stand in it directly.
  const std::string line =
      "Line of tool output with \\\"quoted\\\" words, a tab\\there, caf\xC3\xA9 and na\xC3\xAFve text, "
      "plus numbers 12345 and paths /usr/local/bin.\\n";
  std::string out = R"({"jsonrpc":"2.0","id":7,"result":{"content":[)";
  bool first = true;
  // The size is tested before an item is added, so the result passes 1,048,576 bytes by less than
  // one item plus the closing text.
  while (out.size() < (1u << 20)) {
    std::string item = R"({"type":"text","text":")";
    for (int i = 0; i < 40; ++i) item += line;
    item += R"("})";
    if (!first) out += ',';
    first = false;
    out += item;
  }
  out += R"(],"isError":false,"structuredContent":{"rows":[1,2.5,-3,1e21,true,null]}}})";
  return out;
}

// Rates are in units of a million bytes, and a ratio above 1 means our side is faster.
void report(const char* what, std::size_t bytes, double ours, double theirs) {
  std::printf("  %-28s %9.1f MB/s   nlohmann %9.1f MB/s   ratio %.2fx\n", what, ours / 1e6, theirs / 1e6,
              ours / theirs);
  (void)bytes;
}

// Checks first that both readers accept the text and agree on its value, since a speed comparison
// means little if the results differ. The timed lambdas then dereference the parse result without
// a check of their own.
void run(const char* name, const std::string& text) {
  std::printf("%s (%zu bytes)\n", name, text.size());
  auto ours = cv::json::parse(text);
  if (!ours) {
    std::fprintf(stderr, "input does not parse: %s\n", ours.error().to_string().c_str());
    std::exit(1);
  }
  const auto theirs = nlohmann::json::parse(text);
  if (*ours != theirs) {
    std::fprintf(stderr, "readers disagree on the input\n");
    std::exit(1);
  }
  // The parsed value is destroyed inside the operation, so the figure includes freeing it as well
  // as building it.
  const double r_ours = throughput(text.size(), [&] { g_sink = g_sink + cv::json::parse(text)->size(); });
  const double r_theirs = throughput(text.size(), [&] { g_sink = g_sink + nlohmann::json::parse(text).size(); });
  report("read  (parse)", text.size(), r_ours, r_theirs);
  const double o_ours = throughput(text.size(), [&] { g_sink = g_sink + cv::json::parse_ordered(text)->size(); });
  const double o_theirs =
      throughput(text.size(), [&] { g_sink = g_sink + nlohmann::ordered_json::parse(text).size(); });
  report("read  (parse_ordered)", text.size(), o_ours, o_theirs);
  // Both writers are credited with the length of our output, so the ratio compares time alone,
  // even if theirs came out at another length.
  const std::string written = cv::json::dump(*ours);
  const double w_ours = throughput(written.size(), [&] { g_sink = g_sink + cv::json::dump(*ours).size(); });
  const double w_theirs = throughput(written.size(), [&] { g_sink = g_sink + theirs.dump().size(); });
  report("write (dump)", written.size(), w_ours, w_theirs);
  const std::string pretty = cv::json::dump_pretty(*ours);
  const double p_ours = throughput(pretty.size(), [&] { g_sink = g_sink + cv::json::dump_pretty(*ours).size(); });
  const double p_theirs = throughput(pretty.size(), [&] { g_sink = g_sink + theirs.dump(2).size(); });
  report("write (dump_pretty)", pretty.size(), p_ours, p_theirs);
}

}  // namespace

int main(int argc, char** argv) {
  // The bound leaves room for a value, so a trailing --seconds is ignored. A value that is not a
  // number reads as 0, which cuts each round to one batch of 16.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) g_seconds = std::atof(argv[i + 1]);
  }
  run("small MCP request", small_message());
  run("1 MiB tool result", large_result());
  return 0;
}
