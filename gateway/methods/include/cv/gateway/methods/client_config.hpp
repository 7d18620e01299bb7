#pragma once
// A client application's MCP configuration file and the connector entry Corvallen keeps in it:
// "mcpServers" -> "corvallen" -> {"args": ["--client-id", id], "autoApprove": [], "command": <connector>,
// "disabled": false, "env": {}}. The file is the user's own data (their other servers, often API keys):
// it is replaced atomically and never by a file that holds only our entry unless it was absent.
#include <cv/json/json.hpp>
#include <cv/types/gateway_error.hpp>
#include <cv/types/records.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace cv::gateway::methods::client {

// The file's JSON value; an empty object when the file does not exist (only "no such file or
// directory" counts as absent). Only a regular file of at most 64 MiB is read: anything else at the path
// (after links) is refused without being opened. Blocking: call it off the event loop. Errors are
// Configuration: "Failed to read config file: {}", "Failed to parse config: {}".
cv::Result<cv::json::Value> read_config(const std::filesystem::path& path);

// Puts (install) or removes the connector entry. Installing into a file whose top level or whose
// "mcpServers" is neither an object nor null is a Configuration error, and the value is left as it was.
cv::Result<void> update_config(cv::json::Value& config, std::string_view client_id, std::string_view command,
                               bool install);

// Writes the value in the two-space pretty form without a final newline: a temporary file in the same
// directory with the original's mode (0600 for a new file), flushed to disk, renamed over the file, and
// the directory flushed. A symbolic link is written through to its target. Missing parent directories
// are created, and copies a killed earlier write left beside the file are removed. Only a regular file
// is replaced. Errors are Configuration: "Failed to create directory: {}", "Failed to write config file: {}".
cv::Result<void> write_config(const std::filesystem::path& path, const cv::json::Value& config);

// "<directory of the running executable>/cv_connector".
cv::Result<std::string> get_connector_path();

// The file steps of installing and removing the entry for one recorded client.
cv::Result<void> install_connector_entry(const ClientRecord& client);
cv::Result<void> remove_connector_entry(const ClientRecord& client);

}  // namespace cv::gateway::methods::client
