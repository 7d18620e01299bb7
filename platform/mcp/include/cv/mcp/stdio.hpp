#pragma once
// The stdio transport: one compact JSON message per line on the child's stdin and stdout. A stdout line
// that cannot be read is handed on as such: it fails the call it answers when its id can be found, and
// is skipped otherwise. Closing ends the child's whole process group.
#include <cv/mcp/process.hpp>
#include <cv/mcp/transport.hpp>

#include <expected>
#include <map>
#include <memory>
#include <string>

namespace cv::mcp {

// Spawns `sh -c command` with `env` laid over the inherited environment (see ChildProcess) and wraps its
// pipes. The error is the operating system's text.
async::Task<std::expected<std::unique_ptr<Transport>, std::string>> spawn_stdio(
    std::string command, std::map<std::string, std::string> env);

// The pid (and process group) of a transport made by spawn_stdio, for diagnostics and tests; -1 otherwise.
pid_t stdio_child_pid(const Transport& transport);

}  // namespace cv::mcp
