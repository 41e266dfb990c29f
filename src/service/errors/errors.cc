#include "service/errors/errors.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace svc::errors {

Error::Error(std::string text) {
  auto s = std::make_shared<State>();
  s->text = std::move(text);
  state_ = std::move(s);
}

Error Error::Sentinel(std::string text) {
  auto s = std::make_shared<State>();
  s->text = std::move(text);
  s->identity = s.get();
  return Error(std::shared_ptr<const State>(std::move(s)));
}

Error Error::Response(ResponseError response) {
  auto s = std::make_shared<State>();
  s->text = response.ERR ? response.ERR->Text() : response.Message;
  s->identity = s.get();
  s->response = std::move(response);
  return Error(std::shared_ptr<const State>(std::move(s)));
}

Error Error::Wrap(std::string text, const Error& inner) {
  auto s = std::make_shared<State>();
  s->text = std::move(text);
  s->cause = std::make_shared<const Error>(inner);
  return Error(std::shared_ptr<const State>(std::move(s)));
}

Error Error::WithCode(int code) const {
  auto s = std::make_shared<State>(*state_);
  if (s->identity == nullptr && !s->origin) s->origin = state_;
  s->code = code;
  return Error(std::shared_ptr<const State>(std::move(s)));
}

std::string Error::Verbose() const {
  std::string out = state_->text;
  for (const Frame& f : state_->stack) {
    out += '\n';
    out += f.function;
    out += "\n\t";
    out += f.location;
  }
  return out;
}

const void* Error::IdentityKey() const {
  if (state_->identity != nullptr) return state_->identity;
  if (state_->origin) return state_->origin.get();
  return state_.get();
}

bool Error::Is(const Error& target) const {
  const void* want = target.IdentityKey();
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->IdentityKey() == want) return true;
    if (e->state_->response && e->state_->response->ERR && e->state_->response->ERR->Is(target)) return true;
  }
  return false;
}

const ResponseError* Error::AsResponse() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->state_->response) return &*e->state_->response;
  }
  return nullptr;
}

__attribute__((noinline)) std::vector<Frame> CaptureStack(int skip) {
  void* addrs[64];
  int n = backtrace(addrs, 64);
  // The frames above this function's own: a sanitizer's wrapper of
  // backtrace() may come first.
  int first = 1;
  for (int i = 0; i < n; ++i) {
    Dl_info info{};
    if (dladdr(addrs[i], &info) != 0 && info.dli_saddr == reinterpret_cast<void*>(&CaptureStack)) {
      first = i + 1;
      break;
    }
  }
  std::vector<Frame> frames;
  for (int i = first + skip; i < n; ++i) {
    Frame f;
    Dl_info info{};
    if (dladdr(addrs[i], &info) != 0) {
      if (info.dli_sname != nullptr) {
        int status = 0;
        char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        f.function = (status == 0 && dem != nullptr) ? dem : info.dli_sname;
        std::free(dem);
      } else {
        f.function = "??";
      }
      uintptr_t off = reinterpret_cast<uintptr_t>(addrs[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      f.location = fmt::format("{}+{:#x}", info.dli_fname ? info.dli_fname : "??", off);
    } else {
      f.function = "??";
      f.location = fmt::format("{}", addrs[i]);
    }
    bool last = f.function == "main";
    frames.push_back(std::move(f));
    if (last) break;
  }
  return frames;
}

Error New(std::string message) {
  auto s = std::make_shared<Error::State>();
  s->text = std::move(message);
  s->stack = CaptureStack(1);
  return Error(std::shared_ptr<const Error::State>(std::move(s)));
}

Error WithStack(const Error& err) {
  auto s = std::make_shared<Error::State>(*err.state_);
  if (!s->origin) s->origin = err.state_;
  s->stack = CaptureStack(1);
  return Error(std::shared_ptr<const Error::State>(std::move(s)));
}

Error NewResponse(int64_t code, int64_t statusCode, std::string msg) {
  ResponseError r;
  r.Code = code;
  r.StatusCode = statusCode;
  r.Message = std::move(msg);
  return Error::Response(std::move(r));
}

Error New400Response(std::string msg) { return NewResponse(400, 400, std::move(msg)); }

const Error ErrBadRequest = NewResponse(400, 400, std::string("请求发生错误"));
const Error ErrInvalidParent = NewResponse(400, 400, std::string("无效的父级节点"));
const Error ErrNotAllowDeleteWithChild = NewResponse(400, 400, std::string("含有子级，不能删除"));
const Error ErrNotAllowDelete = NewResponse(400, 400, std::string("资源不允许删除"));
const Error ErrInvalidUserName = NewResponse(400, 400, std::string("无效的用户名"));
const Error ErrInvalidPassword = NewResponse(400, 400, std::string("无效的密码"));
const Error ErrInvalidUser = NewResponse(400, 400, std::string("无效的用户"));
const Error ErrUserDisable = NewResponse(400, 400, std::string("用户被禁用，请联系管理员"));
const Error ErrNoPerm = NewResponse(401, 401, std::string("无访问权限"));
const Error ErrInvalidToken = NewResponse(401, 401, std::string("令牌失效"));
const Error ErrNotToken = NewResponse(401, 401, std::string("未找到令牌"));
const Error ErrNotFound = NewResponse(404, 404, std::string("资源不存在"));
const Error ErrMethodNotAllow = NewResponse(405, 405, std::string("方法不被允许"));
const Error ErrTooManyRequests = NewResponse(429, 429, std::string("请求过于频繁"));
const Error ErrInternalServer = NewResponse(500, 500, std::string("服务器发生错误"));

}  // namespace svc::errors
