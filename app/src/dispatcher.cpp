/*
 * Routes each command the UI sends. A name outside the combined list is handed back as false, the
 * two update commands go to the updater, and the rest go to the gateway's handlers once the state
 * exists and the body parses as JSON. The shell's own commands sit in a separate map. Callbacks
 * carry a copy of the reply object, so they can settle it after the dispatching call has returned.
 */
#include "dispatcher.hpp"

#include "config.hpp"
#include <cv/gateway/methods/commands.hpp>
#include <cv/app/update.hpp>

#include <cv/shell/opener.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unistd.h>

namespace cv::app {

namespace {

namespace methods = cv::gateway::methods;

// Resolved at start, before an update can replace the file.
const std::filesystem::path kExecutable = [] {
  // The error_code form keeps a failed read from throwing during static initialisation, which
  // would end the program; the path is then empty.
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec);
}();

UpdateSettings update_settings() { return configured_update_settings(kExecutable); }

// A body that is not JSON is not a set of arguments: every key of it is unreadable.
std::optional<nlohmann::json> arguments(std::string_view body) {
  // The `false` turns parse exceptions off: bad text yields a discarded value instead of a throw.
  auto args = nlohmann::json::parse(body, nullptr, false);
  if (args.is_discarded()) return std::nullopt;
  return args;
}

}  // namespace

constexpr std::array<std::string_view, 2> kUpdateCommands = {"update_app", "check_for_updates"};
using ProgramCommands = std::array<std::string_view, methods::kCommandCount + kUpdateCommands.size()>;
static_assert(std::tuple_size_v<ProgramCommands> == 19, "the UI calls nineteen program commands");

std::span<const std::string_view> program_commands() {
  static const ProgramCommands names = [] {
    ProgramCommands all{};
    const auto catalogue = methods::command_names();
    // The inner copy returns the position after the last catalogue name, and the update names go
    // there: with seventeen names they land at indexes 17 and 18. A catalogue longer than
    // kCommandCount would overrun the array.
    std::ranges::copy(kUpdateCommands, std::ranges::copy(catalogue, all.begin()).out);
    return all;
  }();
  return names;
}

bool command_dispatcher(const std::shared_ptr<const AppState>& state, const std::string& command, std::string body,
                        cv::shell::Reply reply) {
  const auto& names = program_commands();
  if (std::ranges::find(names, command) == names.end()) return false;

  // This branch comes before the state check, so an update can run even when there is no gateway.
  if (command == "update_app" || command == "check_for_updates") {
    // They read no argument, so whatever was sent does not matter.
    auto done = [reply](std::string envelope) { reply.resolve(std::move(envelope)); };
    if (command == "update_app")
      update_app(update_settings(), std::move(done));
    else
      check_for_updates(update_settings(), std::move(done));
    return true;
  }
  // From here on `true` means that the name was recognised and the reply is taken care of,
  // rejections included.
  if (!state) {
    reply.reject("state not managed for field `state` on command `" + command + "`");
    return true;
  }
  auto args = arguments(body);
  if (!args) {
    reply.reject("invalid args for command `" + command + "`: the arguments are not JSON");
    return true;
  }
  methods::run_command(state->gateway, command, std::move(*args), [reply](methods::Reply r) {
    if (r)
      reply.resolve(std::move(*r));
    else
      reply.reject(std::move(r.error().message));
  });
  return true;
}

std::map<std::string, std::function<void(std::string, cv::shell::Reply)>, std::less<>> shell_commands() {
  std::map<std::string, std::function<void(std::string, cv::shell::Reply)>, std::less<>> commands;
  commands["shell:app.version"] = [](std::string, cv::shell::Reply reply) {
    reply.resolve(nlohmann::json(std::string(kVersion)).dump());
  };
  commands["shell:opener.open"] = [](std::string body, cv::shell::Reply reply) {
    auto args = arguments(body);
    // The order matters: the key may be looked up only once the value is known to be an object
    // that contains it.
    if (!args || !args->is_object() || !args->contains("path") || !(*args)["path"].is_string())
      return reply.reject("invalid args `path` for command `shell:opener.open`: a URL text is required");
    // A null `with` counts as not given.
    if (args->contains("with") && !(*args)["with"].is_null())
      return reply.reject("invalid args `with` for command `shell:opener.open`: the program cannot be chosen");
    // The URL is copied into the task because `args` is gone when this handler returns.
    spawn_background([url = (*args)["path"].get<std::string>(), reply] {
      if (auto r = cv::shell::open_url(url); r)
        reply.resolve("null");
      else
        reply.reject(r.error());
    });
  };
  return commands;
}

}  // namespace cv::app
