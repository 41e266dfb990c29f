/*
 * Pins down how the service's errors carry their text, response data, identity and recorded stack.
 * The tests build values through the public constructors and wrappers, then read them back through
 * Text, AsResponse, Is and Verbose. The rule behind most checks is that Is compares identity,
 * which survives copying, wrapping and adding a stack, while equal content alone never makes two
 * errors the same.
 */
#include "service/errors/errors.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

// Outside the anonymous namespace: a function with internal linkage has no
// exported symbol to name it in a recorded stack.
__attribute__((noinline)) svc::errors::Error MakeRecordedError() { return svc::errors::New("disk full"); }

namespace svc::errors {
namespace {

TEST(Catalogue, HoldsThePlatformValues) {
  struct Entry {
    // A reference, so the checks run on the catalogue object itself and not on a copy.
    const Error& err;
    int64_t code;
    const char* text;
  };
  const Entry entries[] = {
      {ErrBadRequest, 400, "请求发生错误"},
      {ErrInvalidParent, 400, "无效的父级节点"},
      {ErrNotAllowDeleteWithChild, 400, "含有子级，不能删除"},
      {ErrNotAllowDelete, 400, "资源不允许删除"},
      {ErrInvalidUserName, 400, "无效的用户名"},
      {ErrInvalidPassword, 400, "无效的密码"},
      {ErrInvalidUser, 400, "无效的用户"},
      {ErrUserDisable, 400, "用户被禁用，请联系管理员"},
      {ErrNoPerm, 401, "无访问权限"},
      {ErrInvalidToken, 401, "令牌失效"},
      {ErrNotToken, 401, "未找到令牌"},
      {ErrNotFound, 404, "资源不存在"},
      {ErrMethodNotAllow, 405, "方法不被允许"},
      {ErrTooManyRequests, 429, "请求过于频繁"},
      {ErrInternalServer, 500, "服务器发生错误"},
  };
  for (const auto& e : entries) {
    EXPECT_EQ(e.err.Text(), e.text);
    const ResponseError* r = e.err.AsResponse();
    // Fatal, because the lines below dereference r; the first entry without a response part ends
    // the test.
    ASSERT_NE(r, nullptr) << e.text;
    EXPECT_EQ(r->Code, e.code) << e.text;
    EXPECT_EQ(r->StatusCode, e.code) << e.text;
    EXPECT_EQ(r->Message, e.text);
    EXPECT_EQ(r->ERR, nullptr) << e.text;
    EXPECT_EQ(r->Key, "") << e.text;
    // Catalogue values are shared and hold no stack; a caller adds one with WithStack, and the
    // result still matches the catalogue value under Is.
    EXPECT_FALSE(e.err.HasStack()) << e.text;
    EXPECT_TRUE(e.err.Is(e.err)) << e.text;
  }
  // Same code and status, different values.
  EXPECT_FALSE(ErrBadRequest.Is(ErrInvalidParent));
  // Code, status and text all equal those of ErrNotFound, yet a freshly built value is a different
  // error.
  EXPECT_FALSE(NewResponse(404, 404, std::string("资源不存在")).Is(ErrNotFound));
}

TEST(ResponseError, TextIsTheUnderlyingErrorWhenSet) {
  const Error inner("connection refused");
  ResponseError r;
  r.Code = 500;
  r.StatusCode = 500;
  r.Message = "服务器发生错误";
  r.ERR = std::make_shared<const Error>(inner);
  Error withInner = Error::Response(r);
  EXPECT_EQ(withInner.Text(), "connection refused");
  // The underlying error takes over Text only; Message keeps its own wording beside it.
  EXPECT_EQ(withInner.AsResponse()->Message, "服务器发生错误");
  EXPECT_TRUE(withInner.Is(inner));

  r.ERR = nullptr;
  EXPECT_EQ(Error::Response(r).Text(), "服务器发生错误");
}

TEST(ResponseError, ConstructorsFormatTheMessage) {
  // Code and status differ here, so swapped arguments would show; "d1" and 3 fill the braces in
  // order.
  Error e = NewResponse(1001, 400, "设备{}不存在: {}", "d1", 3);
  EXPECT_EQ(e.Text(), "设备d1不存在: 3");
  EXPECT_EQ(e.AsResponse()->Code, 1001);
  EXPECT_EQ(e.AsResponse()->StatusCode, 400);
  Error b = New400Response("bad {}", "input");
  EXPECT_EQ(b.Text(), "bad input");
  EXPECT_EQ(b.AsResponse()->Code, 400);
  EXPECT_EQ(b.AsResponse()->StatusCode, 400);
  // Without arguments the text is taken as it is, braces included.
  EXPECT_EQ(New400Response(std::string("{not a format}")).Text(), "{not a format}");
}

TEST(Is, FollowsIdentityThroughStacksAndWraps) {
  const Error nil = Error::Sentinel("redis: nil");
  const Error plain("boom");
  struct IsCase {
    const char* name;
    Error err;
    // The target is held by reference while err is a value, since many rows build err as a
    // temporary.
    const Error& target;
    bool want;
  };
  // In "wrapped twice" the search has to pass two wraps and a stack before it reaches nil.
  const IsCase cases[] = {
      {"sentinel itself", nil, nil, true},
      {"sentinel with stack", WithStack(nil), nil, true},
      {"wrapped sentinel", Error::Wrap("get: redis: nil", nil), nil, true},
      {"wrapped twice", Error::Wrap("outer", Error::Wrap("inner", WithStack(nil))), nil, true},
      {"same text is not the same error", Error("redis: nil"), nil, false},
      {"another sentinel with the same text", Error::Sentinel("redis: nil"), nil, false},
      {"plain error itself", plain, plain, true},
      {"plain error copy", Error(plain), plain, true},
      {"plain error with stack", WithStack(plain), plain, true},
      {"wrapped plain error", Error::Wrap("ctx: boom", plain), plain, true},
      {"plain error is not the sentinel", plain, nil, false},
      {"catalogue value with stack", WithStack(ErrNotFound), ErrNotFound, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Is(c.target), c.want) << c.name;
}

TEST(Stack, RecordedAndShownOnlyInVerboseForm) {
  Error e = ::MakeRecordedError();
  EXPECT_EQ(e.Text(), "disk full");
  EXPECT_EQ(fmt::format("{}", e), "disk full");
  // Fatal, since front() on an empty stack would be undefined.
  ASSERT_TRUE(e.HasStack());
  // The innermost frame comes first. A substring is searched for, so a namespace or parameter list
  // around the name does no harm.
  EXPECT_NE(e.Stack().front().function.find("MakeRecordedError"), std::string::npos) << e.Stack().front().function;

  // "%+v" form: the text, then per frame the function and a tab-indented location.
  std::string v = e.Verbose();
  ASSERT_EQ(v.rfind("disk full\n", 0), 0u) << v;
  size_t lines = 0;
  size_t pos = v.find('\n');
  // pos stays on the line feed before the current line. The last line has no line feed after it
  // and runs to the end, so a trailing one would yield an empty line and fail.
  while (pos != std::string::npos) {
    size_t next = v.find('\n', pos + 1);
    std::string line = v.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    EXPECT_FALSE(line.empty());
    // Counting from 0, even lines name a function and odd lines give its location.
    EXPECT_EQ(line[0] == '\t', lines % 2 == 1) << line;
    ++lines;
    pos = next;
  }
  // Two lines per frame: 3 frames make 6 lines after the text.
  EXPECT_EQ(lines, 2 * e.Stack().size());

  Error plain("no stack");
  EXPECT_EQ(plain.Verbose(), "no stack");
  Error stacked = WithStack(plain);
  EXPECT_EQ(stacked.Text(), "no stack");
  EXPECT_TRUE(stacked.HasStack());
  // An empty optional stays empty, so "no error" does not turn into one.
  EXPECT_FALSE(WithStack(std::optional<Error>()).has_value());
}

}  // namespace
}  // namespace svc::errors
