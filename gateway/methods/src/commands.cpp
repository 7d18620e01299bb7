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
#include <functional>
#include <exception>

namespace cv::gateway::methods {
namespace {

using Gateway = std::shared_ptr<const cv::api::CorvallenGateway>;
using Job = std::move_only_function<cv::async::Task<std::string>()>;

// The envelope text of an operation's outcome; `wrap` builds the reply data from its value.
template <class Data, class T, class Wrap>
std::string envelope(cv::Result<T>&& result, Wrap wrap) {
  if (!result) return map_gateway_error<Data>(std::move(result.error())).to_json_text();
  if constexpr (std::is_void_v<T>) {
    return AppResult<Data>::ok(wrap()).to_json_text();
  } else {
    return AppResult<Data>::ok(wrap(std::move(*result))).to_json_text();
  }
}

template <class Data, class T, class Wrap>
cv::async::Task<std::string> answer(cv::async::Task<cv::Result<T>> op, Wrap wrap) {
  auto result = co_await std::move(op);
  co_return envelope<Data>(std::move(result), wrap);
}

// How a successful value becomes the reply data.
constexpr auto kSame = [](auto v) { return v; };
constexpr auto kNull = [] { return NoData{}; };
template <class Response>
constexpr auto kWrapped = [](auto v) { return Response{std::move(v)}; };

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

using Prepare = std::function<std::expected<Job, Rejection>(Gateway, const Args&)>;

struct Command {
  std::string_view name;
  Prepare prepare;
};

// A command that reads no argument.
template <class Data, class Op, class Wrap>
Prepare no_args(Op op, Wrap wrap) {
  return [op, wrap](Gateway g, const Args&) -> std::expected<Job, Rejection> {
    return [db = g->db(), op, wrap] { return answer<Data>(op(db), wrap); };
  };
}

// A command that reads one text argument.
template <class Data, class Op, class Wrap>
Prepare one_text(std::string_view key, Op op, Wrap wrap) {
  return [key, op, wrap](Gateway g, const Args& a) -> std::expected<Job, Rejection> {
    auto arg = a.text(key);
    if (!arg) return std::unexpected(std::move(arg.error()));
    return [db = g->db(), text = std::move(*arg), op, wrap]() mutable { return answer<Data>(op(db, std::move(text)), wrap); };
  };
}

// The store writes the listing as text; only the envelope is put around it, since the catalogue can be
// large enough that reading it back into records and writing them again would be most of the time.
// The envelope goes into the listing's own buffer (the store reserves room to spare): a second buffer of
// that size would be one more copy and more memory for the heap to hold on to afterwards.
cv::async::Task<std::string> answer_servers(Store db) {
  auto servers = co_await get_servers(std::move(db));
  if (!servers) co_return map_gateway_error<ServersResponse>(std::move(servers.error())).to_json_text();
  constexpr std::string_view head = R"({"success":true,"data":{"servers":)";
  std::string reply = std::move(*servers);
  reply.insert(0, head);
  reply.append("}}");
  co_return reply;
}

std::expected<Job, Rejection> prepare_get_servers(Gateway g, const Args&) {
  return [db = g->db()] { return answer_servers(db); };
}

std::expected<Job, Rejection> prepare_save_server(Gateway g, const Args& a) {
  auto req = a.required("request", &SaveServerRequest::read);
  if (!req) return std::unexpected(std::move(req.error()));
  return [db = g->db(), r = std::move(*req)]() mutable {
    return answer<SaveServerResponse>(save_server(db, std::move(r.id), std::move(r.form)),
                                      kWrapped<SaveServerResponse>);
  };
}

std::expected<Job, Rejection> prepare_discover_resources(Gateway g, const Args& a) {
  auto req = a.required("request", &DiscoverResourcesRequest::read);
  if (!req) return std::unexpected(std::move(req.error()));
  return [g, r = std::move(*req)]() mutable {
    return answer<DiscoverResourcesResponse>(discover_resources(g, std::move(r.form)),
                                             kWrapped<DiscoverResourcesResponse>);
  };
}

std::expected<Job, Rejection> prepare_update_client(Gateway g, const Args& a) {
  auto id = a.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto form = a.required("form", &ClientFormData::read);
  if (!form) return std::unexpected(std::move(form.error()));
  return [db = g->db(), i = std::move(*id), f = std::move(*form)]() mutable {
    return answer<NoData>(update_client(db, std::move(i), std::move(f)), kNull);
  };
}

std::expected<Job, Rejection> prepare_set_client_server_ids(Gateway g, const Args& a) {
  auto req = a.required("request", &SetClientServerIdsRequest::read);
  if (!req) return std::unexpected(std::move(req.error()));
  return [db = g->db(), r = std::move(*req)]() mutable {
    return answer<NoData>(set_client_server_ids(db, std::move(r.client_id), std::move(r.server_ids)), kNull);
  };
}

std::expected<Job, Rejection> prepare_get_system_events(Gateway g, const Args& a) {
  auto limit = a.optional("limit", [](json::Node n) { return n.i64(); });
  if (!limit) return std::unexpected(std::move(limit.error()));
  auto before = a.optional("beforeId", [](json::Node n) { return n.string(); });
  if (!before) return std::unexpected(std::move(before.error()));
  return [db = g->db(), l = *limit, b = std::move(*before)]() mutable {
    return answer<std::vector<SystemEvent>>(get_system_events(db, l, std::move(b)), kSame);
  };
}

const auto kCommands = std::to_array<Command>({
    {"get_server_templates", no_args<ServerTemplatesResponse>(&get_server_templates, kWrapped<ServerTemplatesResponse>)},
    {"get_server_template_by_key", one_text<ServerTemplateRecord>("key", &get_server_template_by_key, kSame)},
    {"get_servers", &prepare_get_servers},
    {"get_server", one_text<ServerRecord>("id", &get_server, kSame)},
    {"save_server", &prepare_save_server},
    {"remove_server", one_text<NoData>("id", &remove_server, kNull)},
    {"discover_resources", &prepare_discover_resources},
    {"get_clients", no_args<ClientsResponse>(&get_clients, kWrapped<ClientsResponse>)},
    {"scan_clients", no_args<ClientsResponse>(&scan_clients, kWrapped<ClientsResponse>)},
    {"remove_client", one_text<NoData>("id", &remove_client, kNull)},
    {"get_client_templates", no_args<ClientTemplatesResponse>(&get_client_templates, kWrapped<ClientTemplatesResponse>)},
    {"install_connector", one_text<NoData>("id", &install_connector, kNull)},
    {"uninstall_connector", one_text<NoData>("id", &uninstall_connector, kNull)},
    {"update_client", &prepare_update_client},
    {"get_client_server_ids", one_text<ClientServerIdsResponse>("id", &get_client_server_ids, kWrapped<ClientServerIdsResponse>)},
    {"set_client_server_ids", &prepare_set_client_server_ids},
    {"get_system_events", &prepare_get_system_events},
});
static_assert(std::tuple_size_v<decltype(kCommands)> == kCommandCount);

const std::array<std::string_view, kCommandCount> kNames = [] {
  std::array<std::string_view, kCommandCount> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

cv::async::Task<void> run(Job job, Done done) {
  Reply reply;
  {
    // The job holds the store and the gateway: release them before answering, so that a caller who
    // drops the gateway on the answer really drops the last reference, on its own thread.
    Job owned = std::move(job);
    try {
      reply = co_await owned();
    } catch (const std::exception& e) {
      reply = std::unexpected(Rejection{e.what()});
    } catch (...) {
      reply = std::unexpected(Rejection{"command failed"});
    }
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
