/*
 * Converts RPC errors to and from JSON, and builds, searches and prints the library's own errors.
 * Each factory fixes a kind; `initialize` also wraps another error as its cause, and `find` and
 * `display` follow that chain from the outside in.
 */
#include <cv/mcp/error.hpp>

namespace cv::mcp {

json::Value RpcError::to_json() const {
  json::Value v{{"code", code}, {"message", message}};
  if (data) v["data"] = *data;
  return v;
}

std::optional<RpcError> RpcError::from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  auto code = v.find("code");
  auto message = v.find("message");
  if (code == v.end() || !code->is_number_integer() || message == v.end() || !message->is_string())
    return std::nullopt;
  auto c = code->get<long long>();
  // Checked while still wide: 3000000000 is refused here, where narrowing first would change its
  // value.
  if (c < INT32_MIN || c > INT32_MAX) return std::nullopt;
  RpcError e{static_cast<int>(c), message->get<std::string>(), std::nullopt};
  // A `data` member that is present but null is kept as a null value, distinct from none.
  if (auto d = v.find("data"); d != v.end()) e.data = *d;
  return e;
}

Error Error::rpc(RpcError e) {
  // The message is copied before `e` is moved from on the next line.
  Error out(Kind::Rpc, e.message);
  out.rpc_ = std::move(e);
  return out;
}
Error Error::transport(std::string m) { return {Kind::Transport, std::move(m)}; }
Error Error::closed(std::string m) { return {Kind::Closed, std::move(m)}; }
Error Error::protocol(std::string m) { return {Kind::Protocol, std::move(m)}; }
Error Error::authorization_required(std::string www) { return {Kind::AuthorizationRequired, std::move(www)}; }
Error Error::timeout(std::string m) { return {Kind::Timeout, std::move(m)}; }
Error Error::initialize(Error cause) {
  Error out(Kind::Initialize, "handshake failed");
  out.cause_ = std::make_shared<const Error>(std::move(cause));
  return out;
}

// The result points into this error or its causes, so it must not outlive them.
const Error* Error::find(Kind kind) const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ == kind) return e;
  return nullptr;
}

std::string Error::display() const {
  std::string out;
  switch (kind_) {
    case Kind::Rpc: {
      out = "Mcp error: " + std::to_string(rpc_->code) + ": " + rpc_->message;
      if (rpc_->data) out += " (data: " + json::dump(*rpc_->data) + ")";
      break;
    }
    case Kind::Transport: out = "Transport error: " + message_; break;
    case Kind::Closed: out = message_; break;
    case Kind::Protocol: out = "Protocol error: " + message_; break;
    case Kind::AuthorizationRequired:
      out = "Authorization required";
      if (!message_.empty()) out += " (WWW-Authenticate: " + message_ + ")";
      break;
    case Kind::Initialize: out = message_; break;
    case Kind::Timeout: out = "Timed out: " + message_; break;
  }
  // For example, a timeout "x" wrapped by `initialize` prints "handshake failed: Timed out: x".
  if (cause_) out += ": " + cause_->display();
  return out;
}

}  // namespace cv::mcp
