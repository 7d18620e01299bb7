// Store figures on real files: set-up on a fresh and on an existing file, a
// page of 50 events out of 100,000, listing 1,000 servers with ~50 KB of
// discovery each, and event appends from 8 concurrent tasks. Arguments name the
// parts to run (setup, events, servers, appends); none runs them all.
#include <cv/async/runtime.hpp>
#include <cv/gateway/db/sql_store.hpp>
#include <cv/json/json.hpp>
#include <cv/util/uuid.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct Stats {
  std::vector<double> samples;
  double median() {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
  }
  double p99() {
    std::sort(samples.begin(), samples.end());
    return samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
};

std::filesystem::path temp_dir() {
  char tmpl[] = "/tmp/cv_store_bench.XXXXXX";
  return ::mkdtemp(tmpl);
}

// Bulk rows go straight into the file in one transaction; the figures are about reading them.
void bulk(const std::filesystem::path& file, const char* sql, int n,
          const std::function<void(sqlite3_stmt*, int)>& bind) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  for (int i = 0; i < n; ++i) {
    bind(st, i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

std::string discovery_of_about(std::size_t bytes) {
  std::string tools;
  std::size_t i = 0;
  while (tools.size() < bytes) {
    if (i) tools += ",";
    tools += R"({"name":"tool_)" + std::to_string(i++) +
             R"(","description":"A tool that exists to make the discovery result large enough to matter.",)"
             R"("inputSchema":{"type":"object","properties":{"path":{"type":"string","description":"Where to look"},)"
             R"("depth":{"type":"integer","minimum":0,"maximum":10}},"required":["path"]}})";
  }
  return R"({"tools":[)" + tools + R"(],"prompts":[],"resources":[],"resourceTemplates":[],"capabilities":{"tools":{}}})";
}

}  // namespace

int main(int argc, char** argv) {
  auto wanted = [&](const char* part) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (std::strcmp(argv[i], part) == 0) return true;
    return false;
  };
  cv::async::Runtime rt(8);
  auto base = temp_dir();

  // Set-up: a fresh folder each time, then the same file again and again.
  if (wanted("setup")) {
    Stats fresh, existing;
    for (int i = 0; i < 5; ++i) {
      auto dir = base / ("fresh" + std::to_string(i));
      auto t = Clock::now();
      auto db = rt.block_on(cv::db::setup::setup_database(dir));
      fresh.samples.push_back(ms_since(t));
      if (!db) return std::fprintf(stderr, "setup: %s\n", db.error().c_str()), 1;
    }
    for (int i = 0; i < 20; ++i) {
      auto t = Clock::now();
      auto db = rt.block_on(cv::db::setup::setup_database(base / "fresh0"));
      existing.samples.push_back(ms_since(t));
      if (!db) return 1;
    }
    std::printf("setup, fresh file:     median %8.2f ms (10 migrations)\n", fresh.median());
    std::printf("setup, existing file:  median %8.2f ms  p99 %8.2f ms  (aim: well under 50 ms)\n", existing.median(),
                existing.p99());
  }

  // A page of 50 events out of 100,000.
  if (wanted("events")) {
    auto dir = base / "events";
    auto db = rt.block_on(cv::db::setup::setup_database(dir)).value();
    auto file = dir / "database" / "gateway.db";
    std::vector<std::string> ids;
    for (int i = 0; i < 100000; ++i) ids.push_back(cv::util::uuid_v7());
    bulk(file, "INSERT INTO system_events (id, source, event_type, payload) VALUES (?, 'Gateway', 'server.discovered', ?)",
         100000, [&](sqlite3_stmt* st, int i) {
           sqlite3_bind_text(st, 1, ids[i].c_str(), -1, SQLITE_STATIC);
           sqlite3_bind_text(st, 2, R"({"serverId":"0b6f","tools":12})", -1, SQLITE_STATIC);
         });
    Stats newest, middle;
    for (int i = 0; i < 300; ++i) {
      auto t = Clock::now();
      auto page = rt.block_on(db->get_system_events(50, std::nullopt));
      newest.samples.push_back(ms_since(t));
      if (!page || page->size() != 50) return std::fprintf(stderr, "page failed\n"), 1;
      std::optional<std::string> before = ids[50000 + i];
      t = Clock::now();
      page = rt.block_on(db->get_system_events(50, before));
      middle.samples.push_back(ms_since(t));
      if (!page || page->size() != 50) return 1;
    }
    std::printf("events page (newest):  median %8.3f ms  p99 %8.3f ms  (50 of 100,000; aim: well under 1 ms)\n",
                newest.median(), newest.p99());
    std::printf("events page (middle):  median %8.3f ms  p99 %8.3f ms\n", middle.median(), middle.p99());
  }

  // get_all_servers over 1,000 servers carrying ~50 KB of discovery each.
  if (wanted("servers")) {
    auto dir = base / "servers";
    auto db = rt.block_on(cv::db::setup::setup_database(dir)).value();
    auto file = dir / "database" / "gateway.db";
    const std::string discovered = discovery_of_about(50 * 1024);
    bulk(file, "INSERT INTO servers (id, name, transport, command, discovered) VALUES (?, ?, 'stdio', 'run', ?)", 1000,
         [&](sqlite3_stmt* st, int i) {
           auto id = "server-" + std::to_string(i);
           sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
           sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
           sqlite3_bind_text(st, 3, discovered.c_str(), static_cast<int>(discovered.size()), SQLITE_STATIC);
         });
    // Each listing may run on another SQL thread, whose allocator has not held such a result
    // yet: those listings pay for fresh memory (page faults), hence the spread.
    Stats list;
    for (int i = 0; i < 9; ++i) {
      auto t = Clock::now();
      auto all = rt.block_on(db->get_all_servers());
      list.samples.push_back(ms_since(t));
      if (!all || all->size() != 1000) return std::fprintf(stderr, "listing failed\n"), 1;
    }
    // The floor: the same texts only parsed, one after another on this thread.
    Stats raw;
    for (int i = 0; i < 5; ++i) {
      auto t = Clock::now();
      for (int k = 0; k < 1000; ++k) {
        if (!cv::json::parse(discovered)) return std::fprintf(stderr, "parse failed\n"), 1;
      }
      raw.samples.push_back(ms_since(t));
    }
    // The other floor: parsing and keeping them all in memory never used before, as a listing on
    // a fresh SQL thread must (a new thread gets an allocator arena of its own).
    double kept_ms = 0;
    std::size_t kept_mb = 0;
    std::thread([&] {
      const auto before = ::mallinfo2().uordblks;
      auto t = Clock::now();
      std::vector<cv::json::Value> kept;
      kept.reserve(1000);
      for (int k = 0; k < 1000; ++k) kept.push_back(cv::json::parse(discovered).value());
      kept_ms = ms_since(t);
      kept_mb = (::mallinfo2().uordblks - before) >> 20;
    }).join();
    const double median = list.median();  // sorts the samples
    std::printf("get_all_servers:       median %8.1f ms  fastest %8.1f ms  slowest %8.1f ms  (1,000 servers x %zu KB "
                "discovery, %.0f MB parsed)\n",
                median, list.samples.front(), list.samples.back(), discovered.size() / 1024,
                1000.0 * discovered.size() / 1e6);
    std::printf("  same texts parsed only:           median %8.1f ms  (no SQL, nothing kept)\n", raw.median());
    std::printf("  parsed and kept, on a new thread: %8.1f ms  (%zu MB of values in fresh memory)\n", kept_ms,
                kept_mb);
  }

  // Event appends from 8 concurrent tasks.
  if (wanted("appends")) {
    auto dir = base / "appends";
    auto db = rt.block_on(cv::db::setup::setup_database(dir)).value();
    constexpr int kTasks = 8, kEach = 500;
    std::latch done(kTasks);
    std::atomic<int> failures{0};
    auto t = Clock::now();
    for (int k = 0; k < kTasks; ++k) {
      auto task = [](std::shared_ptr<cv::db::CorvallenGatewayDB> db, std::latch& done,
                     std::atomic<int>& failures) -> cv::async::Task<void> {
        for (int i = 0; i < kEach; ++i) {
          std::optional<std::string> payload = std::string(R"({"n":1})");
          auto r = co_await db->add_system_event(cv::EventSource::Gateway, "bench.append", std::move(payload));
          if (!r) ++failures;
        }
        done.count_down();
      };
      boost::asio::co_spawn(rt.executor(), task(db, done, failures), boost::asio::detached);
    }
    done.wait();
    double elapsed = ms_since(t);
    auto all = rt.block_on(db->get_system_events(-1, std::nullopt)).value();
    std::set<std::string> distinct;
    for (const auto& e : all) distinct.insert(e.id);
    std::printf("event appends:         %8.0f per second  (%d tasks x %d, %d failed, %zu distinct ids)\n",
                kTasks * kEach / (elapsed / 1000.0), kTasks, kEach, failures.load(), distinct.size());
  }

  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
