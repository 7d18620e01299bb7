#pragma once
// The one mapping of a GatewayError to the failure envelope.
#include <cv/types/app_result.hpp>
#include <cv/types/gateway_error.hpp>

#include <string>
#include <string_view>

namespace cv::gateway::methods {

// A validation field name as the UI keys it: each "_" is dropped and a following ASCII lower-case
// letter raised ("client_id" -> "clientId", "env.MY_VAR" -> "env.MYVAR").
std::string to_camel_case(std::string_view text);

// The error part of the envelope: code and message by variant; for validation failures the map of
// camel-cased field keys (or "_form"), the later entry winning. Writes the WARN mapping record.
AppError map_gateway_error_to_app_error(GatewayError error);

template <class T>
AppResult<T> map_gateway_error(GatewayError error) {
  return AppResult<T>::failed(map_gateway_error_to_app_error(std::move(error)));
}

}  // namespace cv::gateway::methods
