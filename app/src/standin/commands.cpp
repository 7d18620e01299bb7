/*
 * Answers the catalogue's commands by name. run_command() checks the name, then the arguments
 * against a key table, and only then starts a coroutine on the shared runtime that asks the store
 * and passes the reply to `done`. A bad name or argument becomes a Rejection at once, on the
 * caller's stack; a store failure comes later, as an error envelope inside a successful reply.
 * Three commands have a query behind them, and the others get a SERVER_ERROR envelope.
 */
#include "commands.hpp"

#include "../setup.hpp"

#include <cv/async/runtime.hpp>
#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/db/traits.hpp>
#include <cv/types/app_result.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace cv::gateway::methods {

namespace {

// A name added here that takes arguments also needs an entry in table(); without one its arguments
// go unchecked.
constexpr std::string_view kNames[] = {
    "get_server_templates", "get_server_template_by_key", "get_servers", "get_server", "save_server",
    "remove_server", "discover_resources", "get_clients", "scan_clients", "remove_client",
    "get_client_templates", "install_connector", "uninstall_connector", "update_client",
    "get_client_server_ids", "set_client_server_ids", "get_system_events"};

// The two optional kinds may be missing or null; the other two must be present and not null.
enum class Kind { Text, Object, OptionalInt, OptionalText };
struct Key {
  std::string_view name;
  Kind kind;
};
struct Command {
  std::string_view name;
  std::vector<Key> keys;
};

// Keys each command reads, in the order they are checked. The five names left out, such as
// get_servers, take no arguments.
const std::vector<Command>& table() {
  static const std::vector<Command> t = {
      {"get_server_template_by_key", {{"key", Kind::Text}}},
      {"get_server", {{"id", Kind::Text}}},
      {"save_server", {{"request", Kind::Object}}},
      {"remove_server", {{"id", Kind::Text}}},
      {"discover_resources", {{"request", Kind::Object}}},
      {"remove_client", {{"id", Kind::Text}}},
      {"install_connector", {{"id", Kind::Text}}},
      {"uninstall_connector", {{"id", Kind::Text}}},
      {"update_client", {{"id", Kind::Text}, {"form", Kind::Object}}},
      {"get_client_server_ids", {{"id", Kind::Text}}},
      {"set_client_server_ids", {{"request", Kind::Object}}},
      {"get_system_events", {{"limit", Kind::OptionalInt}, {"beforeId", Kind::OptionalText}}},
  };
  return t;
}

// Returns the text of the first problem found, or nothing when the arguments fit. For
// update_client with `{}` it names `id` and does not go on to `form`.
std::optional<std::string> read_error(std::string_view command, const nlohmann::json& args) {
  const auto it = std::ranges::find(table(), command, &Command::name);
  if (it == table().end()) return std::nullopt;
  for (const auto& k : it->keys) {
    const std::string key(k.name);
    // Arguments that are not an object make every key missing: `[]` sent to get_server gives
    // "command get_server missing required key id".
    const bool present = args.is_object() && args.contains(key) && !args[key].is_null();
    const bool optional = k.kind == Kind::OptionalInt || k.kind == Kind::OptionalText;
    if (!present) {
      if (optional) continue;
      return fmt::format("command {} missing required key {}", command, key);
    }
    const auto& v = args[key];
    // An integer must fit a signed 64-bit value, because answer() reads it as one.
    // 9223372036854775807 passes, 9223372036854775808 is refused, a negative number passes and 1.5
    // fails as a non-integer.
    const bool ok = k.kind == Kind::Text || k.kind == Kind::OptionalText ? v.is_string()
                    : k.kind == Kind::Object                             ? v.is_object()
                    : v.is_number_integer() &&
                          (v.is_number_unsigned()
                               ? v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                               : true);
    if (!ok) return fmt::format("invalid args `{}` for command `{}`: invalid type: {}", key, command, v.type_name());
  }
  return std::nullopt;
}

template <class T>
std::string envelope(const cv::Result<T>& r) {
  if (!r) return cv::AppResult<T>::error("DB_QUERY_ERROR", r.error().display()).to_json_text();
  return cv::AppResult<T>::ok(*r).to_json_text();
}

// The parameters are taken by value because the coroutine outlives the call that starts it; `gw`
// keeps the store reachable across each wait.
cv::async::Task<void> answer(std::shared_ptr<const cv::api::CorvallenGateway> gw, std::string command,
                             nlohmann::json args, Done done) {
  const auto& db = gw->db();
  std::string text;
  if (command == "get_servers") {
    auto r = co_await db->get_all_servers();
    // The rows are wrapped in a response type on success, so envelope() is used here just for its
    // error branch.
    text = r ? cv::AppResult<cv::ServersResponse>::ok({*r}).to_json_text()
             : envelope(cv::Result<cv::ServersResponse>(std::unexpected(r.error())));
  } else if (command == "get_server_templates") {
    auto r = co_await db->get_server_templates();
    text = r ? cv::AppResult<cv::ServerTemplatesResponse>::ok({*r}).to_json_text()
             : envelope(cv::Result<cv::ServerTemplatesResponse>(std::unexpected(r.error())));
  } else if (command == "get_system_events") {
    std::optional<std::int64_t> limit;
    std::optional<std::string> before;
    // The type needs no second check, since read_error() has already refused anything but an
    // integer in range or null.
    if (args.is_object() && args.contains("limit") && !args["limit"].is_null()) limit = args["limit"].get<std::int64_t>();
    if (args.is_object() && args.contains("beforeId") && !args["beforeId"].is_null())
      before = args["beforeId"].get<std::string>();
    text = envelope(co_await db->get_system_events(limit, before));
  } else {
    text = cv::AppResult<>::error("SERVER_ERROR", command + " is not available in this build").to_json_text();
  }
  done(std::move(text));
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

void run_command(std::shared_ptr<const cv::api::CorvallenGateway> gateway, std::string_view command,
                 nlohmann::json args, Done done) {
  // The name check must come first: read_error() finds no fault with a name it does not know.
  if (std::ranges::find(kNames, command) == std::end(kNames))
    return done(std::unexpected(Rejection{fmt::format("command {} not found", command)}));
  if (auto error = read_error(command, args)) return done(std::unexpected(Rejection{*error}));
  // The name is copied out of its view, which may no longer be valid when the coroutine runs.
  boost::asio::co_spawn(cv::app::runtime().executor(),
                        answer(std::move(gateway), std::string(command), std::move(args), std::move(done)),
                        boost::asio::detached);
}

}  // namespace cv::gateway::methods
