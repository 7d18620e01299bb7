#pragma once
// Stand-in for the catalogue's command handlers until they are merged: the same interface, the full
// table of names and argument keys, and the few handlers the store already offers. Delete this folder
// and include <cv/gateway/methods/commands.hpp> instead once that header exists.
#include <nlohmann/json.hpp>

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

struct Rejection {
  std::string message;
};
using Reply = std::expected<std::string, Rejection>;
using Done = std::move_only_function<void(Reply)>;

std::span<const std::string_view> command_names();

void run_command(std::shared_ptr<const cv::api::CorvallenGateway> gateway, std::string_view command,
                 nlohmann::json args, Done done);

}  // namespace cv::gateway::methods
