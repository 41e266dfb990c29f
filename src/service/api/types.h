// Value types of the platform API client: the service token, the URL record,
// header maps, request bodies, reply destinations and replies.
//
// All of them are plain values owned by the caller; none is shared by the
// client after a call returns, so none needs a lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/errors/errors.h"
#include "service/json/json.h"

namespace svc::api {

using errors::Error;
using errors::Result;
using errors::Status;

// One project's service token as the platform stores it in the Redis hash
// "authToken". Shared read-only once cached.
struct AuthToken {
  std::string TokenType;
  int64_t ExpiresAt = 0;  // Unix seconds
  std::string AccessToken;
};
Status FromJson(const json::Value& v, AuthToken& out);

// Request headers: names are compared exactly as written. The client fills
// the caller's map in place (project, defaults, Authorization).
using Headers = std::map<std::string, std::string>;
// URL parameters; the map's order is the ascending order they are sent in.
using Params = std::map<std::string, std::string>;

// An endpoint address. Path holds the already escaped path, RawQuery the
// already encoded parameters.
struct Url {
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string RawQuery;

  // scheme "://" host ["/"] path ["?" query]; the "/" only when the path does
  // not start with one.
  std::string String() const;
};

// A complete HTTP reply. Calls that return one succeed with it whatever its
// status unless they say otherwise; a call that turns a status into a
// failure gives that status as the error's Code().
struct Response {
  int64_t StatusCode = 0;
  std::vector<std::pair<std::string, std::string>> Header;  // in arrival order
  std::string Body;

  // The first value of header `name` (compared without regard to case).
  std::optional<std::string> HeaderValue(std::string_view name) const;
};

// Something written out as JSON: `Ordered ToJson(const T&)` found by ADL.
template <class T>
concept JsonWritable = requires(const T& t) {
  { ToJson(t) } -> std::convertible_to<json::Ordered>;
};

// A request body or a query document: nothing, ready text, ready bytes, or a
// value with a JSON form (a JSON tree or a record with ToJson). Text and
// bytes go out unchanged as a body; everything else as its JSON encoding.
class Data {
 public:
  Data() = default;
  Data(std::string text) : v_(std::move(text)) {}
  Data(const char* text) : v_(std::string(text)) {}
  Data(std::string_view text) : v_(std::string(text)) {}
  Data(std::vector<uint8_t> bytes) : v_(std::move(bytes)) {}
  Data(json::Value v) : v_(std::move(v)) {}
  Data(json::Ordered v) : v_(std::move(v)) {}
  // A record that writes its own text is encoded at once, with no tree in
  // between; Json() gives that text, or the error writing it met.
  template <class T>
  requires JsonWritable<T> &&(!std::same_as<std::remove_cvref_t<T>, json::Value>)&&(
      !std::same_as<std::remove_cvref_t<T>, json::Ordered>)Data(const T& record) {
    if constexpr (json::HasWriteJson<T>) {
      v_ = Encoded{json::Marshal(record)};
    } else {
      v_ = json::ToOrdered(record);
    }
  }

  // True for nothing at all, empty text and empty bytes: no body is sent.
  bool Empty() const;
  // True when the value is text or bytes (sent unchanged).
  bool Raw() const;
  // The raw text or bytes as text (only when Raw()).
  std::string_view RawText() const;
  // The JSON encoding; text and bytes become JSON strings, nothing is null.
  Result<std::string> Json() const;

 private:
  struct Encoded {
    Result<std::string> Text;
  };
  std::variant<std::monostate, std::string, std::vector<uint8_t>, json::Value, json::Ordered, Encoded> v_;
};

// Where a JSON reply is decoded to: a JSON tree, anything the JSON reader
// fills, or nothing. A failed decoding leaves a JSON tree destination
// untouched; the reader's rules apply to the others.
class Dest {
 public:
  Dest() = default;
  Dest(std::nullptr_t) {}
  Dest(json::Value* v);
  // Anything the JSON reader fills: records with FromJson, lists, maps,
  // optionals, texts, numbers.
  template <class T>
  requires(!std::same_as<T, json::Value>) && requires(const json::Value& v, T& t) {
    { json::ReadField(v, t) } -> std::same_as<Status>;
  }
  Dest(T* out) {
    if (out == nullptr) return;
    assign_ = [out](json::Value&& v) -> Status { return json::ReadField(v, *out); };
  }

  bool Empty() const { return !assign_; }
  // Parses the reply body and stores it.
  Status Decode(std::string_view body) const;

 private:
  std::function<Status(json::Value&&)> assign_;
};

// True for a JSON media type: application/json, text/json or any "+json"
// suffix, parameters such as charset ignored.
bool IsJsonType(std::string_view contentType);

}  // namespace svc::api
