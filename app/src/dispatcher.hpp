#pragma once
// The program's IPC commands: the catalogue's seventeen and the two update commands, plus the shell's
// own two that the UI uses (the application version and the URL opener).
#include "setup.hpp"

#include <cv/shell/shell.hpp>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace cv::app {

// The nineteen program commands, in the command table's order.
std::span<const std::string_view> program_commands();

// Matches the whole name exactly and starts the handler off the calling (GTK) thread; false for a
// name that is not one of the nineteen. The handler settles `reply` once: with the compact reply
// envelope, or with a rejection for arguments that cannot be read.
bool command_dispatcher(const std::shared_ptr<const AppState>& state, const std::string& command, std::string body,
                        cv::shell::Reply reply);

// "shell:app.version" and "shell:opener.open".
std::map<std::string, std::function<void(std::string, cv::shell::Reply)>, std::less<>> shell_commands();

}  // namespace cv::app
