/*
 * Exercises the registry that merges the tools, prompts, resources and resource templates of
 * several servers into one exposed set. Tests feed it through register, update or add_server
 * calls, then read back both the listings and the find lookups, which must agree. Named kinds keep
 * the first holder of a bare name and prefix a later one with its server id, while resources go by
 * URI and the last registration wins. Since the outcome depends on arrival order, the sequence of
 * calls in a test is part of what it checks. Each test builds its own registry, so no state passes
 * between them.
 */
#include <cv/gateway/proxy/registry.hpp>
#include <cv/log/log.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>

namespace {

using cv::proxy::CapabilityRegistry;
using cv::proxy::ItemRoute;
using ::testing::UnorderedElementsAre;

// Exposed name -> (owner, upstream name, description), so a test sees which item survived.
struct Listed {
  // The first two fields come from find_tool's route and the last from the listed tool, so one
  // comparison covers both the lookup and the listing.
  std::string server_id;
  std::string upstream_name;
  std::string description;
  bool operator==(const Listed&) const = default;
};

// The description is set by a round trip through JSON, whose result is dereferenced unchecked, so
// the edited object must still parse as a tool. An empty description leaves the tool as made, and
// tools_of reads an absent one back as "".
cv::mcp::Tool tool(const std::string& name, const std::string& description = "") {
  auto t = cv::mcp::Tool::make(name);
  if (!description.empty()) t = *cv::mcp::Tool::from_json([&] {
    auto v = t.to_json();
    v["description"] = description;
    return v;
  }());
  return t;
}

// Joins the listing with the lookup: each listed name must resolve through find_tool. The checks
// are non-fatal because gtest's ASSERT macros need a void function; a name without a route is
// reported and skipped so that the empty result is not dereferenced.
std::map<std::string, Listed> tools_of(const CapabilityRegistry& r) {
  std::map<std::string, Listed> out;
  for (const auto& t : r.get_tools()) {
    auto route = r.find_tool(t.name());
    EXPECT_TRUE(route) << t.name();
    if (!route) continue;
    // Has to run before the assignment below, which would overwrite the earlier entry and hide a
    // duplicate.
    EXPECT_EQ(out.count(t.name()), 0u) << "listed twice: " << t.name();
    out[t.name()] = Listed{route->server_id, route->upstream_name, t.description().value_or("")};
  }
  return out;
}

// Traces of two cases. With three searches from A, "1" takes the bare name, "2" finds it taken and
// becomes A.search, and "3" lands on A.search as well and replaces "2". With the literal name, A's
// B.search is stored first under that very key; B's search then finds the bare name held by A, is
// prefixed to B.search and overwrites the literal one.
TEST(RegistryNaming, CollisionsFollowTheNamingRule) {
  struct Step {
    std::string server;
    std::string name;
    std::string description;
  };
  struct Case {
    const char* title;
    std::vector<Step> steps;
    std::map<std::string, Listed> expected;
  };
  const Case cases[] = {
      {"two servers offer search: the later one is prefixed with its id",
       {{"A", "search", "a"}, {"B", "search", "b"}},
       {{"search", {"A", "search", "a"}}, {"B.search", {"B", "search", "b"}}}},
      {"one server listing search three times: the third replaces the second",
       {{"A", "search", "1"}, {"A", "search", "2"}, {"A", "search", "3"}},
       {{"search", {"A", "search", "1"}}, {"A.search", {"A", "search", "3"}}}},
      {"an earlier tool literally named like the later prefixed key is replaced",
       {{"A", "B.search", "literal"}, {"A", "search", "a"}, {"B", "search", "b"}},
       {{"search", {"A", "search", "a"}}, {"B.search", {"B", "search", "b"}}}},
      {"names compare case-sensitively",
       {{"A", "Search", "a"}, {"B", "search", "b"}},
       {{"Search", {"A", "Search", "a"}}, {"search", {"B", "search", "b"}}}},
      {"a server id that is a uuid prefixes verbatim",
       {{"0193f1a2-7c4e-7d10-9a55-3c2b1d0e9f11", "x", "1"}, {"0193f1a2-7c4e-7d10-9a55-3c2b1d0e9f12", "x", "2"}},
       {{"x", {"0193f1a2-7c4e-7d10-9a55-3c2b1d0e9f11", "x", "1"}},
        {"0193f1a2-7c4e-7d10-9a55-3c2b1d0e9f12.x", {"0193f1a2-7c4e-7d10-9a55-3c2b1d0e9f12", "x", "2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    CapabilityRegistry r;
    for (const auto& s : c.steps) r.register_tool(s.server, tool(s.name, s.description));
    EXPECT_EQ(tools_of(r), c.expected);
  }
}

// The name echo goes to a tool, a prompt and a template, and all three stay bare. C, D and E share
// a URI template, yet only E gets a prefix, because D already holds the name files.
TEST(RegistryNaming, KindsAreNamedIndependently) {
  CapabilityRegistry r;
  r.register_tool("A", tool("echo"));
  r.register_prompt("B", cv::mcp::Prompt::make("echo"));
  r.register_resource_template("C", cv::mcp::ResourceTemplate::make("file:///{path}", "echo"));
  r.register_resource_template("D", cv::mcp::ResourceTemplate::make("file:///{path}", "files"));
  // Templates collide on their name, never on the URI template.
  r.register_resource_template("E", cv::mcp::ResourceTemplate::make("file:///{path}", "files"));

  // Fatal, because the next line indexes element 0.
  ASSERT_EQ(r.get_prompts().size(), 1u);
  EXPECT_EQ(r.get_prompts()[0].name(), "echo");
  EXPECT_EQ(r.find_prompt("echo")->server_id, "B");
  std::vector<std::string> names;
  for (const auto& t : r.get_resource_templates()) names.push_back(t.name());
  EXPECT_THAT(names, UnorderedElementsAre("echo", "files", "E.files"));
  EXPECT_EQ(r.get_tools().size(), 1u);
}

TEST(RegistryResources, LastRegisteredUriWinsAndUpdatesSwapOneServer) {
  CapabilityRegistry r;
  r.register_resource("A", cv::mcp::Resource::make("mem://shared", "from A"));
  r.register_resource("B", cv::mcp::Resource::make("mem://shared", "from B"));
  r.register_resource("A", cv::mcp::Resource::make("mem://a-only", "a"));
  ASSERT_EQ(r.get_resources().size(), 2u);
  EXPECT_EQ(*r.find_resource_owner("mem://shared"), "B");

  r.update_resources("A", {cv::mcp::Resource::make("mem://shared", "A again"), cv::mcp::Resource::make("mem://new", "n")});
  EXPECT_EQ(*r.find_resource_owner("mem://shared"), "A");
  EXPECT_FALSE(r.find_resource_owner("mem://a-only"));
  EXPECT_EQ(*r.find_resource_owner("mem://new"), "A");
  EXPECT_FALSE(r.find_resource_owner("mem://unknown"));

  // B lost its only URI to the update above and does not get it back when A lets go, so clearing A
  // empties the registry.
  r.update_resources("A", {});
  EXPECT_TRUE(r.get_resources().empty());
}

// An update drops the server's own entries first and then names the new ones against what the
// other servers still hold. Entries of other servers are not renamed, even when a bare name
// becomes free.
TEST(RegistryUpdate, OtherServersKeepTheirKeysUntilTheirOwnRefresh) {
  CapabilityRegistry r;
  r.register_tool("A", tool("search", "a1"));
  r.register_tool("B", tool("search", "b1"));
  r.register_tool("B", tool("fetch", "b1"));

  // A drops search: B's entry stays prefixed.
  r.update_tools("A", {tool("other", "a2")});
  EXPECT_EQ(tools_of(r), (std::map<std::string, Listed>{{"other", {"A", "other", "a2"}},
                                                        {"B.search", {"B", "search", "b1"}},
                                                        {"fetch", {"B", "fetch", "b1"}}}));
  // B refreshes next: its search takes the bare name.
  r.update_tools("B", {tool("search", "b2")});
  // B's old B.search and fetch are both gone: the first was renamed by the refresh, the second is
  // not in the new list.
  EXPECT_EQ(tools_of(r), (std::map<std::string, Listed>{{"other", {"A", "other", "a2"}}, {"search", {"B", "search", "b2"}}}));
  // A offers search again: now A is the one prefixed.
  r.update_tools("A", {tool("search", "a3")});
  EXPECT_EQ(tools_of(r), (std::map<std::string, Listed>{{"search", {"B", "search", "b2"}}, {"A.search", {"A", "search", "a3"}}}));
  // An empty listing removes all of a server's tools.
  r.update_tools("B", {});
  EXPECT_EQ(tools_of(r), (std::map<std::string, Listed>{{"A.search", {"A", "search", "a3"}}}));
}

// One thread swaps in the same 16 tools 2000 times while this one keeps listing. A size other than
// 16 would mean that a listing got in between the removal of the old tools and the arrival of the
// new.
TEST(RegistryUpdate, AListingDuringARefreshSeesAWholeServer) {
  // A connector that lists right after connecting races the refresh that an upstream's
  // first list-changed notice starts; it must never see that server with part of its tools.
  CapabilityRegistry r;
  std::vector<cv::mcp::Tool> tools;
  for (int i = 0; i < 16; ++i) tools.push_back(tool(std::string("t") + std::to_string(i)));
  // Filled before the thread starts, so the loop never counts the initially empty registry as
  // partial.
  r.update_tools("A", tools);
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (int i = 0; i < 2000; ++i) r.update_tools("A", tools);
    done = true;
  });
  std::size_t partial = 0;
  // Counts rather than asserting fatally here: an early return would destroy refresher while it is
  // still joinable, which calls std::terminate.
  while (!done) {
    if (r.get_tools().size() != tools.size()) ++partial;
  }
  refresher.join();
  EXPECT_EQ(partial, 0u);
}

TEST(RegistryUpdate, PromptsAndTemplatesFollowTheSameRule) {
  CapabilityRegistry r;
  r.register_prompt("A", cv::mcp::Prompt::make("p"));
  r.register_prompt("B", cv::mcp::Prompt::make("p"));
  r.update_prompts("A", {});
  // B.p keeps its prefix although A's update has just freed the bare p. Fatal, because the next
  // line dereferences the lookup.
  ASSERT_TRUE(r.find_prompt("B.p"));
  EXPECT_EQ(r.find_prompt("B.p")->upstream_name, "p");
  EXPECT_FALSE(r.find_prompt("p"));

  r.register_resource_template("A", cv::mcp::ResourceTemplate::make("a://{x}", "t"));
  // B had no templates before, so this update acts as a first registration; t is held by A and the
  // new one becomes B.t, although the URI templates differ.
  r.update_resource_templates("B", {cv::mcp::ResourceTemplate::make("b://{x}", "t")});
  std::vector<std::string> names;
  for (const auto& t : r.get_resource_templates()) names.push_back(t.name());
  EXPECT_THAT(names, UnorderedElementsAre("t", "B.t"));
}

TEST(RegistryListing, ExposedNameOnlyReplacesTheName) {
  CapabilityRegistry r;
  auto original = *cv::mcp::Tool::from_json(*cv::json::parse(
      R"({"name":"search","description":"d","inputSchema":{"type":"object","properties":{"q":{"type":"string"}}},"annotations":{"readOnlyHint":true}})"));
  // Takes the bare name first, which forces the richer tool from B to be exposed under a prefix.
  r.register_tool("A", tool("search"));
  r.register_tool("B", original);
  for (const auto& t : r.get_tools()) {
    if (t.name() != "B.search") continue;
    // Comparing the whole JSON also catches a schema, description or annotation lost while the
    // name is rewritten.
    auto expected = original.to_json();
    expected["name"] = "B.search";
    EXPECT_EQ(t.to_json(), expected);
  }
  // The stored item keeps the upstream name that calls must use.
  EXPECT_EQ(r.find_tool("B.search")->upstream_name, "search");
}

TEST(RegistryAddServer, RegistersStoredDiscoveryInRecordOrder) {
  // Created before the first add_server call so that the log line checked at the end is captured.
  cv::log::Capture logs;
  auto discovered = [](const char* text) { return *cv::DiscoveredOnServer::from_json_text(text); };
  auto record = [](const char* id, const char* name) {
    cv::ServerRecord r;
    r.id = id;
    r.name = name;
    r.transport = "stdio";
    return r;
  };
  auto a = record("A", "Alpha");
  a.discovered = discovered(R"({"tools":[{"name":"search","inputSchema":{"type":"object"}}],
      "prompts":[{"name":"search"}],"resources":[{"uri":"mem://x","name":"x"}],
      "resourceTemplates":[{"uriTemplate":"mem://{id}","name":"search"}],"capabilities":{}})");
  auto b = record("B", "Beta");  // never discovered
  auto c = record("C", "Alpha");
  c.discovered = discovered(R"({"tools":[{"name":"search","inputSchema":{"type":"object"}}],
      "prompts":[],"resources":[{"uri":"mem://x","name":"x from C"}],"resourceTemplates":[],"capabilities":{}})");

  CapabilityRegistry r;
  for (const auto& record : {a, b, c}) r.add_server(record);

  // The prefix is the id, never the display name (A and C share one).
  EXPECT_EQ(r.find_tool("search")->server_id, "A");
  EXPECT_EQ(r.find_tool("C.search")->server_id, "C");
  EXPECT_FALSE(r.find_tool("Alpha.search"));
  // A prompt, a template and a tool of one name do not collide with each other.
  EXPECT_EQ(r.find_prompt("search")->server_id, "A");
  ASSERT_EQ(r.get_resource_templates().size(), 1u);
  EXPECT_EQ(r.get_resource_templates()[0].name(), "search");
  EXPECT_EQ(*r.find_resource_owner("mem://x"), "C");
  EXPECT_EQ(r.get_tools().size(), 2u);
  EXPECT_TRUE(logs.contains(cv::log::Level::Info, "system:registry", "Adding Server: \"B\""));
}

TEST(RegistryListing, EmptyRegistryListsNothing) {
  CapabilityRegistry r;
  EXPECT_TRUE(r.get_tools().empty());
  EXPECT_TRUE(r.get_prompts().empty());
  EXPECT_TRUE(r.get_resources().empty());
  EXPECT_TRUE(r.get_resource_templates().empty());
}

// A version on the supported list is answered with itself, and any other request gets 2025-11-25.
// The match is exact: a trailing space makes "2025-06-18 " unknown. Comparing the full dump also
// fails on a missing or additional field.
TEST(RegistryInitialize, NegotiatesTheProtocolVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1.0", "2025-11-25"},
      {"", "2025-11-25"},           {"2025-06-18 ", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases) {
    SCOPED_TRACE(asked);
    EXPECT_EQ(cv::json::dump(CapabilityRegistry::initialize(asked)),
              std::string(R"({"capabilities":{"prompts":{"listChanged":true},"resources":{"listChanged":true},)"
                          R"("tools":{"listChanged":true}},"protocolVersion":")") +
                  answered + R"(","serverInfo":{"name":"corvallen","version":"0.1.0"}})");
  }
}

}  // namespace
