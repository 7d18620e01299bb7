/*
 * Converts OAuth credential records to the JSON text kept in the database and back. Writing builds
 * an ordered object from the record, with the token response nested inside it, and refuses any
 * text that is not UTF-8. Reading hands the parsed text to the record reader, which calls the
 * token reader for the nested object; the first decode error ends the read. Token members without
 * a typed field travel through an extra map, so they survive a round trip.
 */
#include <cv/gateway/db/oauth_credential_record.hpp>

#include <cv/json/json.hpp>
#include <cv/sql/connection.hpp>
#include <cv/types/records.hpp>
#include <cv/util/text.hpp>

#include <cctype>

namespace cv::db {
namespace {

using json::DecodeError;
using json::Node;

// The names that have typed fields. Both directions use this list: the reader keeps these names
// out of `extra`, and the writer ignores them there, so a new typed member has to be added here
// too.
bool standard_member(std::string_view k) {
  return k == "access_token" || k == "token_type" || k == "expires_in" || k == "refresh_token" || k == "scope";
}

// Splits at each single space and keeps empty pieces, so "a  b" gives "a", "" and "b". Joining the
// pieces with one space, as the writer does, restores the same text.
std::vector<std::string> split_scopes(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(' ', start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return out;
}

// Moves the error into a result of another value type. Call it only on a failed result, whose
// error is spent afterwards.
template <class T>
std::unexpected<DecodeError> fail(std::expected<T, DecodeError>& r) {
  return std::unexpected(std::move(r.error()));
}

// Looks up the typed members before decoding any of them. A missing required member is reported
// last, so a member of the wrong type is named first.
std::expected<OAuthTokenResponse, DecodeError> read_token(Node n) {
  auto obj = n.object("struct OAuthTokenResponse");
  if (!obj) return fail(obj);
  OAuthTokenResponse t;
  auto access = obj->field("access_token");
  if (!access) return fail(access);
  auto type = obj->field("token_type");
  if (!type) return fail(type);
  auto expires = obj->optional("expires_in");
  if (!expires) return fail(expires);
  auto refresh = obj->optional("refresh_token");
  if (!refresh) return fail(refresh);
  auto scope = obj->optional("scope");
  if (!scope) return fail(scope);
  if (*access) {
    auto s = (**access).string();
    if (!s) return fail(s);
    t.access_token = std::move(*s);
  }
  if (*type) {
    auto s = (**type).string();
    if (!s) return fail(s);
    t.token_type = cv::util::ascii_lower(std::move(*s));
  }
  if (*expires) {
    auto v = (**expires).u64();
    if (!v) return fail(v);
    t.expires_in = *v;
  }
  if (*refresh) {
    auto s = (**refresh).string();
    if (!s) return fail(s);
    t.refresh_token = std::move(*s);
  }
  if (*scope) {
    auto s = (**scope).string();
    if (!s) return fail(s);
    t.scope = split_scopes(*s);
  }
  // Members outside the standard set are kept as they came, for the writer to put back.
  for (const auto& [k, v] : obj->members())
    if (!standard_member(k)) t.extra[k] = to_ordered(v);
  if (!*access) return std::unexpected(obj->missing("access_token"));
  if (!*type) return std::unexpected(obj->missing("token_type"));
  return t;
}

std::expected<OAuthCredentialRecord, DecodeError> read_record(Node n) {
  auto obj = n.object("struct OAuthCredentialRecord");
  if (!obj) return fail(obj);
  OAuthCredentialRecord r;
  auto client = obj->field("client_id");
  if (!client) return fail(client);
  if (*client) {
    auto s = (**client).string();
    if (!s) return fail(s);
    r.client_id = std::move(*s);
  }
  auto token = obj->optional("token_response");
  if (!token) return fail(token);
  if (*token) {
    auto t = read_token(**token);
    if (!t) return fail(t);
    r.token_response = std::move(*t);
  }
  auto scopes = obj->field("granted_scopes");
  if (!scopes) return fail(scopes);
  if (*scopes) {
    auto l = (**scopes).string_list();
    if (!l) return fail(l);
    r.granted_scopes = std::move(*l);
  }
  auto received = obj->optional("token_received_at");
  if (!received) return fail(received);
  if (*received) {
    auto v = (**received).u64();
    if (!v) return fail(v);
    r.token_received_at = *v;
  }
  // These three share one rule, so the loop pairs each key with a pointer to the record's field;
  // an absent member leaves its field unset.
  for (auto [key, member] : {std::pair{"issuer", &r.issuer}, std::pair{"client_secret", &r.client_secret},
                              std::pair{"token_endpoint_auth_method", &r.token_endpoint_auth_method}}) {
    auto v = obj->optional(key);
    if (!v) return fail(v);
    if (*v) {
      auto s = (**v).string();
      if (!s) return fail(s);
      *member = std::move(*s);
    }
  }
  if (!*client) return std::unexpected(obj->missing("client_id"));
  return r;
}

}  // namespace

std::expected<std::string, std::string> write_oauth_credentials(const OAuthCredentialRecord& record) {
  json::Ordered out = json::Ordered::object();
  out["client_id"] = record.client_id;
  if (record.token_response) {
    const auto& t = *record.token_response;
    json::Ordered tok = json::Ordered::object();
    tok["access_token"] = t.access_token;
    auto type = cv::util::ascii_lower(t.token_type);
    // Only these two types are normalised: "Bearer" is written as "bearer", while "DPoP" keeps its
    // case here and is lower-cased when read back.
    tok["token_type"] = (type == "bearer" || type == "mac") ? type : t.token_type;
    if (t.expires_in) tok["expires_in"] = *t.expires_in;
    if (t.refresh_token) tok["refresh_token"] = *t.refresh_token;
    if (t.scope) {
      std::string joined;
      for (std::size_t i = 0; i < t.scope->size(); ++i) {
        if (i) joined += ' ';
        joined += (*t.scope)[i];
      }
      tok["scope"] = joined;
    }
    // `extra` need not be an object, and iterating it is only meaningful when it is. Skipping the
    // standard names keeps an extra from overwriting a typed value set above.
    if (t.extra.is_object())
      for (auto it = t.extra.begin(); it != t.extra.end(); ++it)
        if (!standard_member(it.key())) tok[it.key()] = it.value();
    out["token_response"] = std::move(tok);
  } else {
    out["token_response"] = nullptr;
  }
  out["granted_scopes"] = record.granted_scopes;
  // An absent time or issuer is written as null, so the key is present in every text.
  out["token_received_at"] = record.token_received_at ? json::Ordered(*record.token_received_at) : json::Ordered();
  out["issuer"] = record.issuer ? json::Ordered(*record.issuer) : json::Ordered();
  // Only a confidential client's registration has these; a public client's text stays as it was.
  if (record.client_secret) out["client_secret"] = *record.client_secret;
  if (record.token_endpoint_auth_method) out["token_endpoint_auth_method"] = *record.token_endpoint_auth_method;
  // Checked once over the finished object, which covers the extras and scopes as well, before
  // anything is dumped.
  if (!cv::util::utf8_everywhere(out)) return std::unexpected(std::string("a text of the record is not valid UTF-8"));
  return json::dump(out);
}

std::expected<OAuthCredentialRecord, std::string> read_oauth_credentials(std::string_view text) {
  json::DecodeOptions options;
  // The text carries tokens and perhaps a client secret, and a decode message ends up in the
  // caller's error, so it must not quote stored strings.
  options.hide_strings = true;
  return json::decode_text(text, read_record, options);
}

}  // namespace cv::db
