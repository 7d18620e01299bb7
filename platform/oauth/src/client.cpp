/*
 * Signs a client in to an HTTP server through OAuth and keeps its access token fresh. A sign-in
 * discovers the endpoints, registers a new client, builds the authorization URL and trades the
 * callback's code for tokens, which go to the credential store first and then to memory. Later
 * token requests are answered from memory until expiry is near, when a refresh runs under the
 * store's guard. AuthorizationSession holds the one-time values of a sign-in and works through the
 * manager's State, whose mutex covers metadata and credentials. start must succeed before the URL
 * can be read or the callback handled, and the manager can be taken out after the callback has
 * succeeded.
 */
#include <cv/oauth/client.hpp>

#include <cv/async/mutex.hpp>
#include <cv/async/timeout.hpp>
#include <cv/http/client.hpp>
#include <cv/json/json.hpp>
#include <cv/oauth/challenge.hpp>
#include <cv/oauth/url.hpp>
#include <cv/url/url.hpp>
#include <cv/util/base64.hpp>
#include <cv/util/digest.hpp>
#include <cv/util/random.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <mutex>

namespace cv::oauth {

namespace {

using async::Task;
using Json = json::Value;

Error err(Error::Kind kind, std::string detail = {}) { return Error{kind, std::move(detail), {}}; }

// Seconds since the epoch on the system clock. token_received_at is kept in the same unit, so
// expiring can add a lifetime in seconds to it directly.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Inverse of join, but tolerant of extra spaces: leading, trailing and doubled ones produce no
// empty entries.
std::vector<std::string> split_scopes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto end = s.find(' ', i);
    if (end == std::string_view::npos) end = s.size();
    // For "a  b" the second search starts at index 2 and finds the space right there, so end
    // equals i and nothing is added; the next round starts at 3 and yields "b".
    if (end > i) out.emplace_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

// A missing key, a value that is not an array and an empty array all give an empty list, and
// elements that are not strings are dropped. A caller that must tell absent from empty has to look
// at the object itself.
std::vector<std::string> strings_of(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// A value of the wrong type counts as missing, so callers need one check for both.
std::optional<std::string> string_of(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trim_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// scheme://host[:port] and the path without trailing slashes (query kept apart).
struct Parts {
  std::string origin;
  std::string path;
  std::string query;
};

// Gives nothing for text that does not parse or a URL with an opaque path, which has no path
// segments to work on. A path of /a/b/ with query x=1 becomes path "/a/b" and query "x=1", and a
// bare "/" becomes an empty path, which callers test for.
std::optional<Parts> parts_of(std::string_view url) {
  auto u = cv::url::parse(url);
  if (!u || u->opaque_path) return std::nullopt;
  Parts p;
  p.origin = u->scheme + "://" + u->host_and_port();
  std::string path;
  for (const auto& segment : u->path) path += "/" + segment;
  p.path = trim_slash(path);
  if (u->query) p.query = *u->query;
  return p;
}

// Origins must be equal, and the resource path must cover whole segments of the server path. For
// the server path /api/v1, the resource /api matches, while /ap does not, because the character
// after the prefix is 'p' and not a slash. An empty resource path covers the whole origin.
bool same_resource(const std::string& resource, const std::string& server) {
  auto r = parts_of(resource);
  auto s = parts_of(server);
  if (!r || !s || r->origin != s->origin) return false;
  // The resource may name the server's URL or a prefix of its path.
  return s->path.rfind(r->path, 0) == 0 && (s->path.size() == r->path.size() || r->path.empty() || s->path[r->path.size()] == '/');
}

// The server URL as a resource indicator: without its fragment.
std::string resource_of(const std::string& url) {
  auto cut = url.find('#');
  return cut == std::string::npos ? url : url.substr(0, cut);
}

Error refused_endpoint(std::string_view what, std::string_view url) {
  return err(Error::Kind::Metadata,
             std::string(what) + " is not an https URL or a loopback http URL: " + cv::url::redact(url));
}

struct OAuthErrorBody {
  std::string code;
  std::string description;
};

// Gives nothing when the body is not a JSON object or has no string "error" member; failure_of
// then falls back to the status, and refresh treats the failure as one that leaves the stored
// credentials alone.
std::optional<OAuthErrorBody> oauth_error_of(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto code = string_of(*parsed, "error");
  if (!code) return std::nullopt;
  return OAuthErrorBody{*code, string_of(*parsed, "error_description").value_or("")};
}

// What went wrong in a failed answer, for an error text: the OAuth error, else the status.
std::string failure_of(int status, const std::string& body) {
  if (auto e = oauth_error_of(body)) return e->description.empty() ? e->code : e->code + ": " + e->description;
  return "HTTP " + std::to_string(status);
}

// Sorts the members of a token answer into typed fields and keeps unknown ones in extra, in the
// order received. Wrong types are errors for access_token and token_type, while a malformed
// expires_in, refresh_token or scope is left unset as if the server had not sent it.
Result<TokenResponse> read_token(const std::string& body) {
  auto parsed = json::parse_ordered(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(err(Error::Kind::OAuth, "the token answer is not a JSON object"));
  TokenResponse t;
  t.extra = json::Ordered::object();
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    const auto& k = it.key();
    const auto& v = it.value();
    if (k == "access_token") {
      if (!v.is_string()) return std::unexpected(err(Error::Kind::OAuth, "the token answer has no access_token"));
      t.access_token = v.get<std::string>();
    } else if (k == "token_type") {
      if (!v.is_string()) return std::unexpected(err(Error::Kind::OAuth, "the token answer has no token_type"));
      t.token_type = v.get<std::string>();
    } else if (k == "expires_in") {
      // Lifetimes may arrive as unsigned, signed or floating-point numbers; 3599.9 is cut to 3599.
      // A negative one stays unset, and expiring then treats the token as having no known end.
      if (v.is_number_unsigned()) t.expires_in = v.get<std::uint64_t>();
      else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) t.expires_in = static_cast<std::uint64_t>(v.get<std::int64_t>());
      else if (v.is_number_float() && v.get<double>() >= 0) t.expires_in = static_cast<std::uint64_t>(v.get<double>());
    } else if (k == "refresh_token") {
      if (v.is_string()) t.refresh_token = v.get<std::string>();
    } else if (k == "scope") {
      if (v.is_string()) t.scope = split_scopes(v.get<std::string>());
    } else {
      t.extra[k] = v;
    }
  }
  // The loop checks the type of members that are present, so absence has to be tested separately
  // here.
  if (!parsed->contains("access_token")) return std::unexpected(err(Error::Kind::OAuth, "the token answer has no access_token"));
  if (!parsed->contains("token_type")) return std::unexpected(err(Error::Kind::OAuth, "the token answer has no token_type"));
  std::string type = t.token_type;
  // The comparison ignores case, so "Bearer" and "BEARER" both pass. The cast to unsigned char is
  // needed because tolower is undefined for negative char values.
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The error carries the type as the server spelled it; on success the lower-case form is stored,
  // so later code sees one spelling.
  if (type != "bearer") return std::unexpected(err(Error::Kind::InvalidTokenType, t.token_type));
  t.token_type = "bearer";
  return t;
}

// Tells whether a token should be renewed before use. Without a known lifetime or time of receipt
// the answer is no, and such a token stays in use until renew is called for it.
bool expiring(const Credentials& c) {
  if (!c.token_response || !c.token_response->expires_in || !c.token_received_at) return false;
  const auto life = *c.token_response->expires_in;
  // With a lifetime of 3600 the margin is 60, so a token received at 1000 counts as expiring from
  // 4540 on. With a lifetime of 40 the margin is 20; a fixed 60 would make such a token look
  // expired the moment it arrived.
  const auto margin = std::min<std::uint64_t>(60, life / 2);
  return now_seconds() + margin >= *c.token_received_at + life;
}

// CRYPTO_memcmp takes a time that does not depend on where the contents differ. It reads the same
// length from both sides, so the size check must come first.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Keeps one set of credentials for the life of the process. It needs two locks: lock_ covers short
// copies of stored_ with no suspension in between, while refresh_ is an async mutex that a caller
// can hold across a whole network refresh.
class MemoryStore final : public CredentialStore {
 public:
  Task<Result<std::optional<Credentials>>> load() override {
    std::lock_guard lk(lock_);
    co_return stored_;
  }
  Task<Result<>> save(Credentials c) override {
    std::lock_guard lk(lock_);
    stored_ = std::move(c);
    co_return Result<>{};
  }
  Task<Result<>> clear() override {
    std::lock_guard lk(lock_);
    stored_.reset();
    co_return Result<>{};
  }
  Task<RefreshGuard> acquire_refresh_guard() override {
    auto guard = co_await refresh_.lock();
    // The guard moves into shared ownership, so the refresh lock stays taken until the last copy
    // of the returned pointer is gone. Callers keep it in a local variable for that reason.
    co_return std::make_shared<async::Mutex::Guard>(std::move(guard));
  }

 private:
  std::mutex lock_;
  std::optional<Credentials> stored_;
  async::Mutex refresh_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_memory_store() { return std::make_shared<MemoryStore>(); }

// The S256 form of PKCE: the challenge goes out in the authorization URL, and the server hashes
// the verifier sent later with the code to compare the two.
std::string pkce_challenge(std::string_view verifier) { return util::base64url_encode(util::sha256(verifier)); }

// ---------- the manager ----------

struct AuthorizationManager::State {
  std::string base_url;
  ClientOptions options;
  std::shared_ptr<http::Client> http;
  std::shared_ptr<CredentialStore> store;
  std::mutex lock;  // the fields below
  // Empty until a sign-in, set_metadata or ensure_metadata fills it; while it is set, start and
  // refresh skip discovery.
  std::optional<Metadata> metadata;
  // The copy in memory that answers most token requests. When a refresh is due, the store's copy
  // takes precedence over it.
  std::optional<Credentials> credentials;

  // An answer with a failing HTTP status is still an Answer, and callers judge the status
  // themselves. Timeouts and transport failures are the errors of exchange.
  struct Answer {
    int status;
    std::string body;
  };

  // One bounded exchange with an OAuth endpoint.
  Task<Result<Answer>> exchange(http::Request request) {
    // Taken before the request is moved into fetch, because the timeout message still needs it.
    const std::string where = cv::url::redact(request.url);
    auto sending = http->fetch(std::move(request), 1 << 20);
    auto done = co_await async::with_timeout(std::move(sending), options.request_timeout);
    // The result has two layers: the outer one is empty when the time ran out, the inner one holds
    // the failure of the HTTP exchange. The count is divided by 1000 for the message, so 30000
    // reads as 30 seconds.
    if (!done)
      co_return std::unexpected(err(Error::Kind::Http, where + " did not answer within " +
                                                         std::to_string(options.request_timeout.count() / 1000) + " seconds"));
    if (!*done) co_return std::unexpected(err(Error::Kind::Http, done->error().message));
    co_return Answer{(*done)->status, std::move((*done)->body)};
  }

  Task<Result<Answer>> get_json(std::string url) {
    http::Request req{.method = "GET", .url = std::move(url)};
    req.headers.set("Accept", "application/json");
    co_return co_await exchange(std::move(req));
  }

  // basic is the encoded credential without its scheme name, as authenticate returns it. Since
  // authenticate may also add fields to the form, it has to run before the form is moved in here.
  Task<Result<Answer>> post_form(std::string url, Form form, std::optional<std::string> basic) {
    http::Request req{.method = "POST", .url = std::move(url)};
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    req.headers.set("Accept", "application/json");
    if (basic) req.headers.set("Authorization", "Basic " + *basic);
    req.body = form_body(form);
    co_return co_await exchange(std::move(req));
  }

  // Client authentication of a token request: the client id in the body when it has no secret; else as
  // its registration said, or, when that names neither way, as Basic when the server takes that.
  std::optional<std::string> authenticate(Form& form, const std::string& client_id, const std::optional<std::string>& secret,
                                          const std::optional<std::string>& method, const AuthServerMetadata& as) {
    if (!secret) {
      form.emplace_back("client_id", client_id);
      return std::nullopt;
    }
    const auto& methods = as.token_endpoint_auth_methods;
    // An absent method equals neither name, so the server's list decides. With no method and a
    // list holding just client_secret_post, this is false and the secret goes in the body; an
    // empty list means Basic, the default for servers that state nothing.
    const bool basic = method == "client_secret_basic" ||
                       (method != "client_secret_post" && (methods.empty() || contains(methods, "client_secret_basic")));
    // Both parts are form-encoded before joining, so a colon inside the client id becomes %3A and
    // the one plain colon left is the separator.
    if (basic) return util::base64_encode(form_encode(client_id) + ":" + form_encode(*secret));
    form.emplace_back("client_id", client_id);
    form.emplace_back("client_secret", *secret);
    return std::nullopt;
  }

  Task<Result<Metadata>> discover(std::optional<std::string> challenge_text);
  // A refresh with the caller holding the refresh guard; saves and adopts the new token.
  Task<Result<std::string>> refresh(Credentials current);
  // Serves refreshes of credentials that came from the store, when no sign-in in this process has
  // run discovery. A failure is not remembered, so the next call tries again.
  Task<Result<Metadata>> ensure_metadata() {
    {
      // The mutex is released before discover suspends on the network; holding it across the wait
      // would block other users of the state.
      std::lock_guard lk(lock);
      if (metadata) co_return *metadata;
    }
    std::optional<std::string> none;
    auto found = co_await discover(std::move(none));
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::lock_guard lk(lock);
    metadata = *found;
    co_return std::move(*found);
  }
  // Returns a copy, so callers can work on it across suspensions without holding the mutex.
  std::optional<Credentials> snapshot() {
    std::lock_guard lk(lock);
    return credentials;
  }
  // Changes memory alone; saving to the store is up to the caller.
  void adopt(Credentials c) {
    std::lock_guard lk(lock);
    credentials = std::move(c);
  }
};

// Works in two stages: the resource metadata yields the resource, the scopes and the issuer, then
// the issuer's own metadata yields the endpoints. Nothing is cached here; callers store the result
// if they want to keep it.
Task<Result<Metadata>> AuthorizationManager::State::discover(std::optional<std::string> challenge_text) {
  auto base = parts_of(base_url);
  if (!base) co_return std::unexpected(err(Error::Kind::Url, "not an absolute URL: " + cv::url::redact(base_url)));
  std::optional<Challenge> challenge;
  if (challenge_text) challenge = bearer_challenge(*challenge_text);

  // Protected-resource metadata: the challenge's document, else the well-known places of the server URL.
  std::vector<std::string> candidates;
  // Marks a document that the challenge pointed to. Its failure ends discovery, whereas the
  // guessed well-known places may be missing.
  bool named = false;
  if (challenge && challenge->params.contains("resource_metadata")) {
    const auto& url = challenge->params.at("resource_metadata");
    if (!is_allowed_endpoint(url)) co_return std::unexpected(refused_endpoint("resource_metadata", url));
    candidates.push_back(url);
    named = true;
  } else {
    const std::string query = base->query.empty() ? "" : "?" + base->query;
    // For a server path /api with query x=1, the first place is
    // /.well-known/oauth-protected-resource/api?x=1 and the second is the same well-known path
    // without either. The more specific document is tried first because the first 200 answer ends
    // the search.
    if (!base->path.empty()) candidates.push_back(base->origin + "/.well-known/oauth-protected-resource" + base->path + query);
    candidates.push_back(base->origin + "/.well-known/oauth-protected-resource");
  }
  std::optional<Json> resource_doc;
  for (const auto& url : candidates) {
    if (!is_allowed_endpoint(url)) co_return std::unexpected(refused_endpoint("the resource metadata URL", url));
    std::string target = url;
    auto got = co_await get_json(std::move(target));
    if (!got) {
      if (named) co_return std::unexpected(std::move(got.error()));
      // A guessed place that cannot be reached is skipped. If none answers with a document, the
      // server's own origin serves as issuer below.
      continue;
    }
    if (got->status == 200) {
      auto parsed = json::parse(got->body);
      // A 200 answer that is not an object ends discovery instead of moving on to the next place.
      if (!parsed || !parsed->is_object())
        co_return std::unexpected(err(Error::Kind::Metadata, "the protected resource metadata at " + cv::url::redact(url) + " is not a JSON object"));
      resource_doc = std::move(*parsed);
      break;
    }
    // For a guessed place, a status such as 404 means there is no document there and the loop goes
    // on. A 5xx does not show that, so going on could settle on the wrong issuer.
    if (named || got->status >= 500)
      co_return std::unexpected(err(Error::Kind::Metadata, "the protected resource metadata at " + cv::url::redact(url) +
                                                               " answered HTTP " + std::to_string(got->status)));
  }

  Metadata meta;
  meta.resource = resource_of(base_url);
  std::string issuer = base->origin;
  if (resource_doc) {
    if (auto r = string_of(*resource_doc, "resource")) {
      // Tokens are requested for this resource value, so a document that describes another server
      // must not be able to set it.
      if (!same_resource(*r, base_url))
        co_return std::unexpected(err(Error::Kind::Metadata, "the protected resource " + cv::url::redact(*r) +
                                                                 " does not match the server URL " + cv::url::redact(base_url)));
      meta.resource = *r;
    }
    auto servers = strings_of(*resource_doc, "authorization_servers");
    if (servers.empty())
      co_return std::unexpected(err(Error::Kind::Metadata, "the protected resource metadata names no authorization server"));
    // The first listed server is the one used; the others are not tried.
    if (!is_allowed_endpoint(servers.front())) co_return std::unexpected(refused_endpoint("the authorization server", servers.front()));
    issuer = servers.front();
    meta.scopes = strings_of(*resource_doc, "scopes_supported");
  }
  // The challenge's scopes replace the metadata's list entirely, because they describe what the
  // refused request needed.
  if (challenge && challenge->params.contains("scope")) meta.scopes = split_scopes(challenge->params.at("scope"));

  // Authorization server metadata: RFC 8414 with the path inserted, then the OpenID variants.
  auto as = parts_of(issuer);
  if (!as) co_return std::unexpected(err(Error::Kind::Metadata, "the authorization server is not an absolute URL"));
  std::vector<std::string> as_candidates;
  // For an issuer path /t1 the places are /.well-known/oauth-authorization-server/t1,
  // /.well-known/openid-configuration/t1 and /t1/.well-known/openid-configuration, in that order.
  if (!as->path.empty()) {
    as_candidates = {as->origin + "/.well-known/oauth-authorization-server" + as->path,
                     as->origin + "/.well-known/openid-configuration" + as->path,
                     as->origin + as->path + "/.well-known/openid-configuration"};
  } else {
    as_candidates = {as->origin + "/.well-known/oauth-authorization-server", as->origin + "/.well-known/openid-configuration"};
  }
  std::optional<Json> doc;
  for (const auto& url : as_candidates) {
    std::string target = url;
    auto got = co_await get_json(std::move(target));
    // Stricter than the resource loop: skipping an unreachable place here could end in the default
    // endpoints below, although the server does publish metadata.
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (got->status == 200) {
      auto parsed = json::parse(got->body);
      if (!parsed || !parsed->is_object())
        co_return std::unexpected(err(Error::Kind::Metadata, "the authorization server metadata at " + cv::url::redact(url) + " is not a JSON object"));
      doc = std::move(*parsed);
      break;
    }
    if (got->status >= 500)
      co_return std::unexpected(err(Error::Kind::Metadata, "the authorization server metadata at " + cv::url::redact(url) +
                                                               " answered HTTP " + std::to_string(got->status)));
  }

  auto& s = meta.server;
  if (!doc) {
    // No metadata at all: the endpoints of older servers, at the authorization server's origin.
    s.issuer = as->origin;
    // The issuer's path is dropped, while the resource and scopes found earlier stay. The list of
    // authentication methods remains empty, so authenticate picks Basic for a secret whose
    // registration named no method.
    s.authorization_endpoint = as->origin + "/authorize";
    s.token_endpoint = as->origin + "/token";
    s.registration_endpoint = as->origin + "/register";
    co_return meta;
  }
  // A missing issuer becomes an empty string, which fails the comparison below. Trailing slashes
  // are ignored there, but the value is stored as the document spells it, and handle_callback
  // later compares it exactly.
  s.issuer = string_of(*doc, "issuer").value_or("");
  if (trim_slash(s.issuer) != trim_slash(issuer))
    co_return std::unexpected(err(Error::Kind::Metadata, "the authorization server metadata names the issuer " +
                                                             cv::url::redact(s.issuer) + " instead of " + cv::url::redact(issuer)));
  // Has three outcomes: an error, an empty value for an optional endpoint that is absent, or a URL
  // that passed is_allowed_endpoint. A required endpoint that is absent is an error, which is why
  // the double dereferences below hold.
  auto endpoint = [&](const char* key, bool required) -> Result<std::optional<std::string>> {
    auto v = string_of(*doc, key);
    if (!v) {
      if (required) return std::unexpected(err(Error::Kind::Metadata, std::string("the authorization server metadata has no ") + key));
      return std::nullopt;
    }
    if (!is_allowed_endpoint(*v)) return std::unexpected(refused_endpoint(key, *v));
    return v;
  };
  auto authz = endpoint("authorization_endpoint", true);
  if (!authz) co_return std::unexpected(std::move(authz.error()));
  auto token = endpoint("token_endpoint", true);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // A server without registration passes discovery, since refreshing needs no such endpoint; start
  // is what refuses it.
  auto reg = endpoint("registration_endpoint", false);
  if (!reg) co_return std::unexpected(std::move(reg.error()));
  s.authorization_endpoint = **authz;
  s.token_endpoint = **token;
  s.registration_endpoint = *reg;
  // A missing list is treated like one without S256, because the sign-in sends no other challenge
  // method.
  if (!contains(strings_of(*doc, "code_challenge_methods_supported"), "S256"))
    co_return std::unexpected(err(Error::Kind::PkceUnsupported));
  // Here absence is accepted, and the flow is refused just when a list is given that leaves out
  // "code". That is why contains is asked before strings_of, which would return an empty list in
  // both cases.
  if (doc->contains("response_types_supported") && !contains(strings_of(*doc, "response_types_supported"), "code"))
    co_return std::unexpected(err(Error::Kind::Metadata, "the authorization server does not offer the authorization code flow"));
  s.token_endpoint_auth_methods = strings_of(*doc, "token_endpoint_auth_methods_supported");
  auto iss = doc->find("authorization_response_iss_parameter_supported");
  s.iss_parameter_supported = iss != doc->end() && iss->is_boolean() && iss->get<bool>();
  co_return meta;
}

AuthorizationManager::AuthorizationManager(std::unique_ptr<State> state) : state_(std::move(state)) {}
AuthorizationManager::~AuthorizationManager() = default;

// Accepts http as well as https for the server itself and does no network work; discovery waits
// until it is needed. A fresh in-memory store is set, so credentials last beyond the process only
// if another store replaces it.
Task<Result<std::shared_ptr<AuthorizationManager>>> AuthorizationManager::create(std::string base_url, ClientOptions options) {
  auto u = cv::url::parse(base_url);
  if (!u) co_return std::unexpected(err(Error::Kind::Url, "not an absolute URL: " + cv::url::redact(base_url)));
  if (u->scheme != "http" && u->scheme != "https")
    co_return std::unexpected(err(Error::Kind::Url, "not an http or https URL: " + cv::url::redact(base_url)));
  auto state = std::make_unique<State>();
  state->base_url = std::move(base_url);
  state->options = options;
  // The HTTP client is tied to the executor that runs this coroutine, so create should be awaited
  // where later requests are meant to run.
  auto ex = co_await async::current_executor();
  state->http = std::make_shared<http::Client>(ex);
  state->store = make_memory_store();
  co_return std::shared_ptr<AuthorizationManager>(new AuthorizationManager(std::move(state)));
}

const std::string& AuthorizationManager::base_url() const { return state_->base_url; }

// Replaces the pointer without taking the lock and leaves credentials already in memory as they
// are, so call it before initialize_from_store and before token requests begin.
void AuthorizationManager::set_credential_store(std::shared_ptr<CredentialStore> store) { state_->store = std::move(store); }

// The result is returned but not kept; pass it to set_metadata to have sign-ins and refreshes use
// it.
Task<Result<Metadata>> AuthorizationManager::discover_metadata(std::optional<std::string> challenge) {
  co_return co_await state_->discover(std::move(challenge));
}

void AuthorizationManager::set_metadata(Metadata metadata) {
  std::lock_guard lk(state_->lock);
  state_->metadata = std::move(metadata);
}

// False means the store holds no token, and memory is left unchanged. True does not promise a
// fresh token: one near its end is adopted too, and get_access_token refreshes it on first use.
Task<Result<bool>> AuthorizationManager::initialize_from_store() {
  auto loaded = co_await state_->store->load();
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  if (!*loaded || !(*loaded)->token_response) co_return false;
  state_->adopt(std::move(**loaded));
  co_return true;
}

// Takes the short way, without the guard, while the token in memory is fresh. Otherwise it waits
// for the guard, looks at the store again, and refreshes if the stored token is no better.
Task<Result<std::string>> AuthorizationManager::get_access_token() {
  auto& s = *state_;
  auto current = s.snapshot();
  if (!current || !current->token_response) co_return std::unexpected(err(Error::Kind::AuthorizationRequired));
  if (!expiring(*current)) co_return current->token_response->access_token;

  // Held until this coroutine ends, so it covers the refresh as well. Without it, two callers
  // could send the same refresh token, and a server that rotates them would reject the second.
  auto guard = co_await s.store->acquire_refresh_guard();
  // Another holder of the lock may have refreshed meanwhile.
  auto stored = co_await s.store->load();
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (*stored && (*stored)->token_response && !expiring(**stored)) {
    s.adopt(**stored);
    co_return (*stored)->token_response->access_token;
  }
  // The stored refresh token may be newer than the one in memory. When the store is empty, the
  // copy in memory is used.
  if (*stored && (*stored)->token_response) current = std::move(**stored);
  co_return co_await s.refresh(std::move(*current));
}

Task<Result<std::string>> AuthorizationManager::State::refresh(Credentials current) {
  // Without a refresh token, a new sign-in is the way to get another access token.
  if (!current.token_response->refresh_token) co_return std::unexpected(err(Error::Kind::AuthorizationRequired));
  auto meta = co_await ensure_metadata();
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  Form form{{"grant_type", "refresh_token"}, {"refresh_token", *current.token_response->refresh_token}};
  // May append the client id and secret to the form, so it comes before the form is moved into
  // post_form.
  auto basic = authenticate(form, current.client_id, current.client_secret, current.token_endpoint_auth_method, meta->server);
  form.emplace_back("resource", meta->resource);
  std::string endpoint = meta->server.token_endpoint;
  auto answer = co_await post_form(std::move(endpoint), std::move(form), std::move(basic));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status != 200) {
    auto e = oauth_error_of(answer->body);
    // The refresh token or the registration itself is no longer good: nothing stored can be used again, and
    // the next sign-in registers anew.
    if (e && (e->code == "invalid_grant" || e->code == "invalid_client" || e->code == "unauthorized_client")) {
      // The store is cleared before memory; if that fails, both keep what they had and the caller
      // gets the store's error.
      auto cleared = co_await store->clear();
      if (!cleared) co_return std::unexpected(std::move(cleared.error()));
      {
        std::lock_guard lk(lock);
        credentials.reset();
      }
      co_return std::unexpected(err(Error::Kind::RefreshTokenRejected, e->description.empty() ? e->code : e->description));
    }
    co_return std::unexpected(err(Error::Kind::TokenRefreshFailed, failure_of(answer->status, answer->body)));
  }
  auto token = read_token(answer->body);
  if (!token) co_return std::unexpected(err(Error::Kind::TokenRefreshFailed, token.error().display()));
  // Starts from a copy, so client id, secret, authentication method and issuer carry over; the old
  // refresh token is still read from current below.
  Credentials next = current;
  // Without this, an answer that omits the refresh token would leave the next refresh with nothing
  // to send.
  if (!token->refresh_token) token->refresh_token = current.token_response->refresh_token;  // no rotation
  // An answer without a scope means that the granted scopes did not change.
  if (token->scope) next.granted_scopes = *token->scope;
  next.token_response = std::move(*token);
  // Counted from the arrival of the answer, slightly later than the server's own start; the margin
  // in expiring absorbs the difference.
  next.token_received_at = now_seconds();
  auto to_save = next;
  // Saved before it is adopted, because other holders of the guard look in the store for the
  // newest token. If saving fails, memory keeps the old credentials.
  auto saved = co_await store->save(std::move(to_save));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  std::string access = next.token_response->access_token;
  adopt(std::move(next));
  co_return access;
}

// For a token the server has refused, whatever its stated lifetime. Failures of the store or the
// refresh come back as false, without their cause.
Task<bool> AuthorizationManager::renew(std::string rejected) {
  auto& s = *state_;
  auto guard = co_await s.store->acquire_refresh_guard();
  auto stored = co_await s.store->load();
  if (!stored) co_return false;
  std::optional<Credentials> current = *stored ? std::move(*stored) : s.snapshot();
  if (!current || !current->token_response) co_return false;
  // Renewed by another holder meanwhile: try that token.
  if (current->token_response->access_token != rejected && !expiring(*current)) {
    s.adopt(std::move(*current));
    co_return true;
  }
  auto refreshed = co_await s.refresh(std::move(*current));
  co_return refreshed.has_value();
}

Task<std::expected<std::string, std::string>> AuthorizationManager::access_token() {
  auto token = co_await get_access_token();
  if (!token) co_return std::unexpected(token.error().display());
  co_return std::move(*token);
}

// ---------- the sign-in ----------

struct AuthorizationSession::Pending {
  // A copy, so a later set_metadata cannot change the endpoints or issuer between the
  // authorization URL and the callback.
  Metadata metadata;
  std::string redirect_uri;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> auth_method;  // the registration's, kept only with a secret
  std::vector<std::string> scopes;
  // Stays on the client until the code is exchanged; the URL carries its hash.
  std::string verifier;
  std::string state;
  std::string url;
};

AuthorizationSession::AuthorizationSession(std::shared_ptr<AuthorizationManager> manager) : manager_(std::move(manager)) {}
AuthorizationSession::~AuthorizationSession() = default;

Task<Result<>> AuthorizationSession::start(AuthorizationRequest request) {
  // pending_ is set as the last step of this method, so a start that failed may be repeated, while
  // a successful one may not. manager_ is null once take_manager has moved it out.
  if (!manager_ || pending_ || authorized_) co_return std::unexpected(err(Error::Kind::Internal, "the sign-in has already started"));
  auto& s = *manager_->state_;
  std::optional<Metadata> meta;
  {
    std::lock_guard lk(s.lock);
    meta = s.metadata;
  }
  if (!meta) {
    // The challenge matters just when no metadata is cached; otherwise the cached resource and
    // scopes are used.
    auto challenge = request.challenge;
    auto found = co_await s.discover(std::move(challenge));
    if (!found) co_return std::unexpected(std::move(found.error()));
    manager_->set_metadata(*found);
    meta = std::move(*found);
  }
  auto p = std::make_unique<Pending>();
  p->metadata = *meta;
  p->redirect_uri = request.redirect_uri;
  // Scopes in the request replace the discovered ones. If both lists are empty, the scope field is
  // left out of the registration and the URL.
  p->scopes = request.scopes.empty() ? meta->scopes : request.scopes;

  // A new registration for every sign-in: the redirect URI's port changes each time.
  const auto& reg = meta->server.registration_endpoint;
  if (!reg) co_return std::unexpected(err(Error::Kind::RegistrationFailed, "the authorization server offers no client registration"));
  // Asks to be registered as a client without a secret. A server may issue one all the same, which
  // is why the answer is searched for it below.
  Json body{{"client_name", request.client_name},
            {"redirect_uris", Json::array({request.redirect_uri})},
            {"grant_types", Json::array({"authorization_code", "refresh_token"})},
            {"response_types", Json::array({"code"})},
            {"token_endpoint_auth_method", "none"},
            {"application_type", request.application_type}};
  if (!p->scopes.empty()) body["scope"] = join(p->scopes);
  http::Request post{.method = "POST", .url = *reg};
  post.headers.set("Content-Type", "application/json");
  post.headers.set("Accept", "application/json");
  post.body = json::dump(body);
  auto answer = co_await s.exchange(std::move(post));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // 201 is the standard answer to a registration; 200 is accepted as well.
  if (answer->status != 200 && answer->status != 201)
    co_return std::unexpected(err(Error::Kind::RegistrationFailed, failure_of(answer->status, answer->body)));
  auto client = json::parse(answer->body);
  std::optional<std::string> client_id;
  if (client && client->is_object()) client_id = string_of(*client, "client_id");
  if (!client_id || client_id->empty())
    co_return std::unexpected(err(Error::Kind::RegistrationFailed, "the answer carries no client_id"));
  p->client_id = *client_id;
  // Reading client here is valid because a client_id can have been found only in a parsed object.
  p->client_secret = string_of(*client, "client_secret");
  if (p->client_secret) p->auth_method = string_of(*client, "token_endpoint_auth_method");

  // 32 random bytes encode to 43 base64url characters without padding, which is the shortest
  // verifier PKCE allows. The state value is drawn separately, since it travels in the URL while
  // the verifier must not.
  p->verifier = util::base64url_encode(util::random_bytes(32));
  p->state = util::base64url_encode(util::random_bytes(32));
  Form query{{"response_type", "code"},
             {"client_id", p->client_id},
             {"code_challenge", pkce_challenge(p->verifier)},
             {"code_challenge_method", "S256"},
             {"redirect_uri", p->redirect_uri},
             {"state", p->state}};
  if (!p->scopes.empty()) query.emplace_back("scope", join(p->scopes));
  query.emplace_back("resource", meta->resource);
  auto url = cv::url::parse(meta->server.authorization_endpoint);
  if (!url) co_return std::unexpected(err(Error::Kind::Url, "the authorization endpoint is not an absolute URL"));
  url->fragment.reset();
  const std::string q = url->query.value_or("");
  // A query already on the endpoint is kept in front: "a=1" becomes "a=1&response_type=code" and
  // so on.
  url->query = (q.empty() ? "" : q + "&") + form_body(query);
  p->url = url->href();
  // From here on the session counts as started, and authorization_url and state_value give
  // results.
  pending_ = std::move(p);
  co_return Result<>{};
}

Result<std::string> AuthorizationSession::authorization_url() const {
  if (!pending_ || authorized_) return std::unexpected(err(Error::Kind::Internal, "no sign-in has been started"));
  return pending_->url;
}

std::optional<std::string> AuthorizationSession::state_value() const {
  if (!pending_ || authorized_) return std::nullopt;
  return pending_->state;
}

// Checks the callback, exchanges its code, and saves the tokens. pending_ stays in place on
// failure, so p remains valid across the suspensions and the method can be called again.
Task<Result<>> AuthorizationSession::handle_callback(std::string callback_url) {
  if (!pending_ || authorized_) co_return std::unexpected(err(Error::Kind::Internal, "no sign-in is in progress"));
  auto& p = *pending_;
  auto parsed = cv::url::parse(callback_url);
  if (!parsed) co_return std::unexpected(err(Error::Kind::Url, "the callback URL cannot be read"));
  std::map<std::string, std::string> params;
  // emplace keeps the first value when a parameter name is repeated.
  for (auto& [name, value] : cv::url::form_pairs(parsed->query.value_or(""))) params.emplace(std::move(name), std::move(value));
  if (params.contains("error")) {
    auto d = params.find("error_description");
    co_return std::unexpected(err(Error::Kind::AuthorizationFailed, d != params.end() ? d->second : params["error"]));
  }
  if (!params.contains("state") || !equal_secret(params["state"], p.state))
    co_return std::unexpected(err(Error::Kind::AuthorizationFailed, "the state value does not match the sign-in"));
  if (!params.contains("code")) co_return std::unexpected(err(Error::Kind::AuthorizationFailed, "the callback carries no code"));
  const auto& issuer = p.metadata.server.issuer;
  // An iss parameter is checked whenever it is present, even if the server did not announce it,
  // and must match character for character. Its absence is an error just for servers that
  // announced it.
  if (auto iss = params.find("iss"); iss != params.end()) {
    if (iss->second != issuer) co_return std::unexpected(Error{Error::Kind::IssuerMismatch, issuer, iss->second});
  } else if (p.metadata.server.iss_parameter_supported) {
    co_return std::unexpected(err(Error::Kind::IssuerMissing, issuer));
  }

  auto& s = *manager_->state_;
  // The redirect URI must repeat the one in the authorization URL, and the verifier must be the
  // one its challenge was made from; otherwise the server refuses the code.
  Form form{{"grant_type", "authorization_code"},
            {"code", params["code"]},
            {"code_verifier", p.verifier},
            {"redirect_uri", p.redirect_uri}};
  auto basic = s.authenticate(form, p.client_id, p.client_secret, p.auth_method, p.metadata.server);
  form.emplace_back("resource", p.metadata.resource);
  std::string endpoint = p.metadata.server.token_endpoint;
  auto answer = co_await s.post_form(std::move(endpoint), std::move(form), std::move(basic));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->status != 200)
    co_return std::unexpected(err(Error::Kind::TokenExchangeFailed, failure_of(answer->status, answer->body)));
  auto token = read_token(answer->body);
  if (!token) co_return std::unexpected(err(Error::Kind::TokenExchangeFailed, token.error().display()));

  Credentials creds;
  creds.client_id = p.client_id;
  // An answer without a scope means that the requested scopes were granted. This line has to
  // precede the next, which moves the token away.
  creds.granted_scopes = token->scope.value_or(p.scopes);
  creds.token_response = std::move(*token);
  creds.token_received_at = now_seconds();
  creds.issuer = issuer;
  creds.client_secret = p.client_secret;
  creds.token_endpoint_auth_method = p.auth_method;
  auto to_save = creds;
  // Saving comes before the change in memory, so a store failure leaves the session unauthorized
  // and the manager's credentials as they were.
  auto saved = co_await s.store->save(std::move(to_save));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  {
    std::lock_guard lk(s.lock);
    s.credentials = std::move(creds);
  }
  authorized_ = true;
  co_return Result<>{};
}

// Hands the manager over once: the move leaves manager_ null, so a second call returns null too.
std::shared_ptr<AuthorizationManager> AuthorizationSession::take_manager() {
  if (!authorized_) return nullptr;
  return std::move(manager_);
}

}  // namespace cv::oauth
