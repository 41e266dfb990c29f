// Error values shared by every module.
//
// An Error is an immutable, cheaply copyable value: a text, optionally a
// recorded call stack (shown only by Verbose(), the text followed by the
// stack), an inner error it wraps, an identity used to tell sentinel errors
// apart (the configuration's file and decode errors, for instance, are
// recognised by identity, never by their text), and optionally a peer's code
// (a gRPC or HTTP status). Thread-safe: all state is
// shared and read-only after construction.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace svc::errors {

struct Frame {
  std::string function;  // demangled where possible
  std::string location;  // "file:line" when known, else "module+0xoffset"
};

class Error;

// An error with an application code and the HTTP status that belongs to it.
// Its text is the underlying error's text when ERR is set, else Message.
struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  std::shared_ptr<const Error> ERR;
  std::string Key;
};

class Error {
 public:
  // A plain error: text only, no stack, its own identity.
  explicit Error(std::string text);

  // A sentinel: an error meant to be compared by identity (Is). Make it once
  // and share it; every error derived from it (WithStack, Wrap) keeps the
  // identity.
  static Error Sentinel(std::string text);

  // An error that carries the code and status of a ResponseError.
  static Error Response(ResponseError response);

  // The text ("%s"/"%v" form).
  const std::string& Text() const { return state_->text; }
  // The text followed by the recorded stack, if any ("%+v" form).
  std::string Verbose() const;

  const std::vector<Frame>& Stack() const { return state_->stack; }
  bool HasStack() const { return !state_->stack.empty(); }

  // The wrapped inner error, if any.
  const Error* Cause() const { return state_->cause.get(); }

  // True when this error or one it wraps has the identity of target.
  bool Is(const Error& target) const;

  // The ResponseError data when this error was made by Error::Response (or
  // wraps one).
  const ResponseError* AsResponse() const;

  // A peer's code for the failure (a gRPC status code, say), when it gave
  // one. WithCode returns a copy of this error (same text, identity, stack
  // and cause) that carries `code`.
  std::optional<int> Code() const { return state_->code; }
  Error WithCode(int code) const;

  // A new error with text `text` that wraps `inner` (keeps it for Is/Cause).
  static Error Wrap(std::string text, const Error& inner);

 private:
  struct State {
    std::string text;
    std::vector<Frame> stack;
    std::shared_ptr<const Error> cause;
    const void* identity = nullptr;
    // The state a WithStack copy was made from: a plain error and its copies
    // with a stack are one error for Is (and holding it keeps its address
    // from being reused while the copy lives).
    std::shared_ptr<const State> origin;
    std::optional<ResponseError> response;
    std::optional<int> code;
  };
  // What Is compares: the sentinel identity, else the original state.
  const void* IdentityKey() const;
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  friend Error New(std::string message);
  friend Error WithStack(const Error& err);

  std::shared_ptr<const State> state_;
};

// Result<T> holds a T or the Error that kept it from being made; Status is
// Result<void>. Both are must-use: a dropped result is a compile warning
// (an error in CI's -Werror build). They are std::expected underneath, so
// value(), error(), has_value() and operator* behave as the standard says.
//
// One spelling passes an error up:  if (!r) return Fail(r.error());
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// The success value of a Status.
inline Status Ok() { return {}; }

// An error whose text is message, with the call stack recorded here.
Error New(std::string message);
// The same error (same text, same identity) with the call stack recorded here.
Error WithStack(const Error& err);
inline std::optional<Error> WithStack(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  return WithStack(*err);
}

// Records the current call stack, skipping `skip` innermost frames.
std::vector<Frame> CaptureStack(int skip);

// ResponseError constructors: Message is msg formatted with args (printf-like
// semantics through fmt's "{}" placeholders are not used; callers pass the
// already formatted text or use the variadic form below).
Error NewResponse(int64_t code, int64_t statusCode, std::string msg);
Error New400Response(std::string msg);
template <class... Args>
Error NewResponse(int64_t code, int64_t statusCode, fmt::format_string<Args...> f, Args&&... args) {
  return NewResponse(code, statusCode, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
Error New400Response(fmt::format_string<Args...> f, Args&&... args) {
  return New400Response(fmt::format(f, std::forward<Args>(args)...));
}

// The platform's catalogue of standard errors (code == status).
extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace svc::errors

// fmt support: "{}" prints the text, "{:+}" ... is not offered; use Verbose().
template <>
struct fmt::formatter<svc::errors::Error> : fmt::formatter<std::string_view> {
  auto format(const svc::errors::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
