#pragma once
// Routing of the three item calls to the upstream server that owns the item.
#include <cv/async/task.hpp>
#include <cv/gateway/proxy/messages.hpp>
#include <cv/gateway/proxy/registry.hpp>
#include <cv/json/json.hpp>
#include <cv/types/gateway_error.hpp>

#include <memory>
#include <optional>

namespace cv::proxy {

class Servers;

// Everything the per-connection dispatch does not answer itself: "tools/call",
// "prompts/get" and "resources/read" go to the owning server (with or without id);
// any other request gets -32601, any other notification is dropped.
cv::async::Task<cv::Result<std::optional<cv::json::Value>>> forward_message(cv::json::Value message,
                                                                            std::shared_ptr<CapabilityRegistry> registry,
                                                                            std::shared_ptr<Servers> servers);

}  // namespace cv::proxy
