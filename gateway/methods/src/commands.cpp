// The catalogue commands: read the arguments the way the window shell does, run the operation on the
// gateway's runtime and answer with the compact reply envelope.
#include <cv/gateway/methods/commands.hpp>

#include <cv/gateway/api/gateway.hpp>
#include <cv/gateway/methods/error_mapping.hpp>
#include <cv/gateway/methods/operations.hpp>
#include <cv/types/app_result.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <exception>

namespace cv::gateway::methods {
namespace {

using Gateway = std::shared_ptr<const cv::api::CorvallenGateway>;
using Job = std::move_only_function<cv::async::Task<std::string>()>;

// The envelope text of an operation's outcome; `wrap` builds the reply data from its value.
template <class Data, class T, class Wrap>
std::string envelope(cv::Result<T> result, Wrap wrap) {
  if (!result) return map_gateway_error<Data>(std::move(result.error())).to_json_text();
  if constexpr (std::is_void_v<T>) {
    return AppResult<Data>::ok(wrap()).to_json_text();
  } else {
    return AppResult<Data>::ok(wrap(std::move(*result))).to_json_text();
  }
}

template <class T>
cv::async::Task<std::string> answer(cv::async::Task<cv::Result<T>> op) {
  auto result = co_await std::move(op);
  co_return envelope<T>(std::move(result), [](auto&& v) { return std::move(v); });
}
cv::async::Task<std::string> answer_none(cv::async::Task<cv::Result<void>> op) {
  auto result = co_await std::move(op);
  co_return envelope<NoData>(std::move(result), [] { return NoData{}; });
}
template <class Data, class T, class Wrap>
cv::async::Task<std::string> answer_as(cv::async::Task<cv::Result<T>> op, Wrap wrap) {
  auto result = co_await std::move(op);
  co_return envelope<Data>(std::move(result), wrap);
}

// The window shell's reading rules: a required key absent, null or of the wrong type fails; the optional
// keys take null as absent; arguments that are not an object hold no key at all.
class Args {
 public:
  Args(std::string_view command, const json::Value& args) : command_(command), args_(args) {}

  template <class F>
  std::expected<json::decoded_t<F>, Rejection> required(std::string_view key, F read) const {
    const json::Value* v = find(key);
    if (!v) return std::unexpected(Rejection{"command " + std::string(command_) + " missing required key " + std::string(key)});
    auto r = json::decode_value(*v, read);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::move(*r);
  }
  template <class F>
  std::expected<std::optional<json::decoded_t<F>>, Rejection> optional(std::string_view key, F read) const {
    const json::Value* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    auto r = json::decode_value(*v, read);
    if (!r) return std::unexpected(invalid(key, r.error()));
    return std::optional<json::decoded_t<F>>(std::move(*r));
  }
  std::expected<std::string, Rejection> text(std::string_view key) const {
    return required(key, [](json::Node n) { return n.string(); });
  }

 private:
  const json::Value* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  Rejection invalid(std::string_view key, const std::string& reason) const {
    return {"invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + reason};
  }
  std::string_view command_;
  const json::Value& args_;
};

using Prepare = std::expected<Job, Rejection> (*)(Gateway, const Args&);

struct Command {
  std::string_view name;
  Prepare prepare;
};

// Reads one text argument, then runs `op(store, text)` with a reply of its data type.
#define CV_TEXT_ARG(key) \
  auto arg = a.text(key); \
  if (!arg) return std::unexpected(std::move(arg.error()))

const std::array<Command, 17> kCommands = {{
    {"get_server_templates",
     [](Gateway g, const Args&) -> std::expected<Job, Rejection> {
       return [db = g->db()] {
         return answer_as<ServerTemplatesResponse>(get_server_templates(db),
                                                   [](auto v) { return ServerTemplatesResponse{std::move(v)}; });
       };
     }},
    {"get_server_template_by_key",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("key");
       return [db = g->db(), key = std::move(*arg)]() mutable { return answer(get_server_template_by_key(db, std::move(key))); };
     }},
    {"get_servers",
     [](Gateway g, const Args&) -> std::expected<Job, Rejection> {
       return [db = g->db()] {
         return answer_as<ServersResponse>(get_servers(db), [](auto v) { return ServersResponse{std::move(v)}; });
       };
     }},
    {"get_server",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("id");
       return [db = g->db(), id = std::move(*arg)]() mutable { return answer(get_server(db, std::move(id))); };
     }},
    {"save_server",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       auto req = a.required("request", &SaveServerRequest::read);
       if (!req) return std::unexpected(std::move(req.error()));
       return [db = g->db(), r = std::move(*req)]() mutable {
         return answer_as<SaveServerResponse>(save_server(db, std::move(r.id), std::move(r.form)),
                                              [](std::string id) { return SaveServerResponse{std::move(id)}; });
       };
     }},
    {"remove_server",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("id");
       return [db = g->db(), id = std::move(*arg)]() mutable { return answer_none(remove_server(db, std::move(id))); };
     }},
    {"discover_resources",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       auto req = a.required("request", &DiscoverResourcesRequest::read);
       if (!req) return std::unexpected(std::move(req.error()));
       return [g, r = std::move(*req)]() mutable {
         return answer_as<DiscoverResourcesResponse>(discover_resources(g, std::move(r.form)), [](DiscoveredOnServer d) {
           return DiscoverResourcesResponse{std::move(d)};
         });
       };
     }},
    {"get_clients",
     [](Gateway g, const Args&) -> std::expected<Job, Rejection> {
       return [db = g->db()] {
         return answer_as<ClientsResponse>(get_clients(db), [](auto v) { return ClientsResponse{std::move(v)}; });
       };
     }},
    {"scan_clients",
     [](Gateway g, const Args&) -> std::expected<Job, Rejection> {
       return [db = g->db()] {
         return answer_as<ClientsResponse>(scan_clients(db), [](auto v) { return ClientsResponse{std::move(v)}; });
       };
     }},
    {"remove_client",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("id");
       return [db = g->db(), id = std::move(*arg)]() mutable { return answer_none(remove_client(db, std::move(id))); };
     }},
    {"get_client_templates",
     [](Gateway g, const Args&) -> std::expected<Job, Rejection> {
       return [db = g->db()] {
         return answer_as<ClientTemplatesResponse>(get_client_templates(db),
                                                    [](auto v) { return ClientTemplatesResponse{std::move(v)}; });
       };
     }},
    {"install_connector",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("id");
       return [db = g->db(), id = std::move(*arg)]() mutable { return answer_none(install_connector(db, std::move(id))); };
     }},
    {"uninstall_connector",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("id");
       return [db = g->db(), id = std::move(*arg)]() mutable { return answer_none(uninstall_connector(db, std::move(id))); };
     }},
    {"update_client",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("id");
       auto form = a.required("form", &ClientFormData::read);
       if (!form) return std::unexpected(std::move(form.error()));
       return [db = g->db(), id = std::move(*arg), f = std::move(*form)]() mutable {
         return answer_none(update_client(db, std::move(id), std::move(f)));
       };
     }},
    {"get_client_server_ids",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       CV_TEXT_ARG("id");
       return [db = g->db(), id = std::move(*arg)]() mutable {
         return answer_as<ClientServerIdsResponse>(get_client_server_ids(db, std::move(id)),
                                                   [](auto v) { return ClientServerIdsResponse{std::move(v)}; });
       };
     }},
    {"set_client_server_ids",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       auto req = a.required("request", &SetClientServerIdsRequest::read);
       if (!req) return std::unexpected(std::move(req.error()));
       return [db = g->db(), r = std::move(*req)]() mutable {
         return answer_none(set_client_server_ids(db, std::move(r.client_id), std::move(r.server_ids)));
       };
     }},
    {"get_system_events",
     [](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
       auto limit = a.optional("limit", [](json::Node n) { return n.i64(); });
       if (!limit) return std::unexpected(std::move(limit.error()));
       auto before = a.optional("beforeId", [](json::Node n) { return n.string(); });
       if (!before) return std::unexpected(std::move(before.error()));
       return [db = g->db(), l = *limit, b = std::move(*before)]() mutable {
         return answer(get_system_events(db, l, std::move(b)));
       };
     }},
}};

#undef CV_TEXT_ARG

const std::array<std::string_view, 17> kNames = [] {
  std::array<std::string_view, 17> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

cv::async::Task<void> run(Job job, Done done) {
  Reply reply;
  try {
    reply = co_await job();
  } catch (const std::exception& e) {
    reply = std::unexpected(Rejection{e.what()});
  } catch (...) {
    reply = std::unexpected(Rejection{"command failed"});
  }
  done(std::move(reply));
}

}  // namespace

std::span<const std::string_view> command_names() { return kNames; }

void run_command(std::shared_ptr<const cv::api::CorvallenGateway> gateway, std::string_view command,
                 nlohmann::json args, Done done) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(gateway->executor());
  const Command* found = nullptr;
  for (const auto& c : kCommands)
    if (c.name == command) found = &c;
  std::expected<Job, Rejection> job =
      found ? found->prepare(gateway, Args(command, args))
            : std::unexpected(Rejection{"command " + std::string(command) + " not found"});
  if (!job) {
    // Answered from the runtime too, so the caller never sees `done` run on its own stack.
    asio::post(strand, [done = std::move(done), r = std::move(job.error())]() mutable { done(std::unexpected(std::move(r))); });
    return;
  }
  asio::co_spawn(strand, run(std::move(*job), std::move(done)), asio::detached);
}

}  // namespace cv::gateway::methods
