/*
 * Turns request data into body text or JSON and stores parsed replies through a callback. Data's
 * methods branch on the alternative held in v_, and Json relies on Raw and RawText for text and
 * bytes. Dest keeps its target inside assign_, which Decode runs only once the body has parsed.
 */
#include "service/api/types.h"

#include "service/base/text.h"

namespace svc::api {
namespace {

using base::AsciiLower;
using base::TrimSpace;

}  // namespace

// Stops at the first member that fails, so out may already hold a new TokenType or ExpiresAt when
// an error is returned.
Status FromJson(const json::Value& v, AuthToken& out) {
  if (auto st = json::ReadMember(v, "tokenType", out.TokenType); !st) return errors::Fail(st.error());
  if (auto st = json::ReadMember(v, "expiresAt", out.ExpiresAt); !st) return errors::Fail(st.error());
  return json::ReadMember(v, "accessToken", out.AccessToken);
}

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const auto& [k, v] : Header) {
    if (base::EqualFoldAscii(k, name)) return v;
  }
  return std::nullopt;
}

bool Data::Empty() const {
  if (std::holds_alternative<std::monostate>(v_)) return true;
  if (auto* s = std::get_if<std::string>(&v_)) return s->empty();
  if (auto* b = std::get_if<std::vector<uint8_t>>(&v_)) return b->empty();
  return false;
}

bool Data::Raw() const {
  return std::holds_alternative<std::string>(v_) || std::holds_alternative<std::vector<uint8_t>>(v_);
}

// The view borrows the storage inside v_, so it must not outlive this Data or a change to it.
std::string_view Data::RawText() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  if (auto* b = std::get_if<std::vector<uint8_t>>(&v_)) {
    return std::string_view(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return {};
}

Result<std::string> Data::Json() const {
  if (std::holds_alternative<std::monostate>(v_)) return std::string("null");
  if (Raw()) return json::Marshal(json::Value(std::string(RawText())));
  if (auto* v = std::get_if<json::Value>(&v_)) return json::Marshal(*v);
  if (auto* e = std::get_if<Encoded>(&v_)) return e->Text;
  return json::Marshal(std::get<json::Ordered>(v_));
}

Dest::Dest(json::Value* v) {
  if (v == nullptr) return;
  // Only the pointer is captured, so the target must outlive this Dest and its copies.
  assign_ = [v](json::Value&& parsed) -> Status {
    *v = std::move(parsed);
    return errors::Ok();
  };
}

Status Dest::Decode(std::string_view body) const {
  // With no destination the body is not even parsed, so malformed JSON still succeeds here.
  if (!assign_) return errors::Ok();
  auto parsed = json::Unmarshal(body);
  if (!parsed) return errors::Fail(parsed.error());
  return assign_(std::move(*parsed));
}

bool IsJsonType(std::string_view contentType) {
  auto semi = contentType.find(';');
  // Without a ";" find gives npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" is cut, trimmed and lowered to "application/json".
  std::string media = AsciiLower(TrimSpace(contentType.substr(0, semi)));
  return media == "application/json" || media == "text/json" || media.ends_with("+json");
}

}  // namespace svc::api
