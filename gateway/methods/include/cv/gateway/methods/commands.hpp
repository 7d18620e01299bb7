#pragma once
// The catalogue commands as the window shell sees them: a command name and its JSON arguments in,
// the compact reply envelope out, or a rejection when the arguments cannot be read.
#include <cv/json/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cv::api {
class CorvallenGateway;
}

namespace cv::gateway::methods {

// The shell-level rejection text: names the command, and the key for argument errors.
struct Rejection {
  std::string message;
};
using Reply = std::expected<std::string, Rejection>;  // the compact reply envelope JSON text
using Done = std::move_only_function<void(Reply)>;

// The catalogue commands, in the command table's order.
inline constexpr std::size_t kCommandCount = 17;
std::span<const std::string_view> command_names();

// Runs one command against the gateway. Reads `args` (a JSON object; keys in the table's order), rejects
// unreadable arguments, runs the handler and calls `done` exactly once, from a thread of the gateway's own
// runtime; never blocks the caller. An unknown name is rejected with "command {name} not found".
void run_command(std::shared_ptr<const cv::api::CorvallenGateway> gateway, std::string_view command,
                 nlohmann::json args, Done done);

}  // namespace cv::gateway::methods
