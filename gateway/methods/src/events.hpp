#pragma once
// What the operations share: their log target and the one way they append a system event.
#include <cv/gateway/methods/operations.hpp>

#include <cv/json/json.hpp>

#include <string>
#include <string_view>

namespace cv::gateway::methods::detail {

inline constexpr std::string_view kTarget = "system:api";

// Appends a "Gateway" event once the outcome is known; a failed write is the store's to log.
// Takes views only: the caller awaits it at once, and no temporary need live inside the co_await.
cv::async::Task<void> record_event(cv::db::CorvallenGatewayDB& db, std::string_view event_type, std::string_view payload);

// The compact text of a payload object; its keys come out in ascending order.
inline std::string payload_text(const cv::json::Value& object) { return cv::json::dump(object); }

}  // namespace cv::gateway::methods::detail
