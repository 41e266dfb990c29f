#include "service/api/internal/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "service/base/text.h"
#include "service/observe/observer.h"

namespace svc::api {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The thread's keep-alive handle; curl_easy_reset between requests keeps its
// live connections and DNS cache.
struct ThreadHandle {
  CURL* handle = nullptr;
  ~ThreadHandle() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};
thread_local ThreadHandle tThreadHandle;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// The request's header lines; curl keeps a pointer to the list until the
// exchange is over.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(head_); }

  // False when out of memory; the list is then as it was.
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(head_, line.c_str());
    if (next == nullptr) return false;
    head_ = next;
    return true;
  }
  curl_slist* Get() const { return head_; }

 private:
  curl_slist* head_ = nullptr;
};

bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return base::EqualFoldAscii(kv.first, name); });
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

bool ValidValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->Body.append(data, size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<Response*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new header block (an interim 1xx reply came before it).
    resp->Header.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    resp->Header.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                              std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->Cancelled() ? 1 : 0;
}

}  // namespace

namespace {

Result<Response> Exchange(const HttpRequest& req) {
  std::string prefix = fmt::format("{} \"{}\"", req.Method, req.Url);

  long timeoutMs = static_cast<long>(req.Timeout.count());
  if (req.Ctx != nullptr) {
    if (req.Ctx->Cancelled()) return errors::Fail(prefix + ": context canceled");
    if (auto rem = req.Ctx->Remaining()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rem).count();
      if (ms <= 0) return errors::Fail(prefix + ": context deadline exceeded");
      if (timeoutMs == 0 || ms < timeoutMs) timeoutMs = static_cast<long>(ms);
    }
  }

  HeaderList list;
  if (req.Headers != nullptr) {
    for (const auto& [name, value] : *req.Headers) {
      if (!ValidName(name)) return errors::Fail(fmt::format("{}: invalid header field name {:?}", prefix, name));
      if (!ValidValue(value)) return errors::Fail(fmt::format("{}: invalid header field value for {:?}", prefix, name));
      // "Name;" is curl's way of sending a header with an empty value.
      if (!list.Append(value.empty() ? name + ";" : name + ": " + value)) {
        return errors::Fail(prefix + ": out of memory");
      }
    }
  }
  static const Headers kNone;
  const Headers& h = req.Headers != nullptr ? *req.Headers : kNone;
  // Only the caller's headers go out: drop curl's own defaults.
  if (!HasHeader(h, "Accept")) (void)list.Append(req.Accept.empty() ? std::string("Accept:") : "Accept: " + req.Accept);
  if (!HasHeader(h, "Expect")) (void)list.Append("Expect:");
  if (req.Body && !HasHeader(h, "Content-Type")) (void)list.Append("Content-Type:");

  GlobalInit();
  std::unique_ptr<CURL, EasyDeleter> own;
  CURL* c = nullptr;
  if (req.Reuse) {
    if (tThreadHandle.handle == nullptr) tThreadHandle.handle = curl_easy_init();
    c = tThreadHandle.handle;
    if (c != nullptr) curl_easy_reset(c);
  } else {
    own.reset(curl_easy_init());
    c = own.get();
  }
  if (c == nullptr) return errors::Fail(prefix + ": cannot create an HTTP handle");

  Response resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.Get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &resp);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  if (!req.Reuse) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (req.Ctx != nullptr) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<Context*>(req.Ctx));
  }

  const bool bodyMethod = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  if (req.Body || bodyMethod) {
    // Methods that carry a body always send one (Content-Length: 0 when
    // empty), as browsers and other HTTP clients do.
    static const std::string kEmpty;
    const std::string& body = req.Body ? *req.Body : kEmpty;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    if (req.Method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(req.Method).c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (req.Method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(req.Method).c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  // The handle outlives this call: forget pointers into this frame.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return errors::Fail(prefix + ": context canceled");
    std::string reason = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return errors::Fail(fmt::format("{}: {}", prefix, reason));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  resp.StatusCode = status;
  return resp;
}

}  // namespace

Result<Response> Send(const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  auto resp = Exchange(req);
  observe::Get().PlatformRequest(req.Service, resp ? static_cast<int>(resp->StatusCode) : 0,
                                 std::chrono::steady_clock::now() - started);
  return resp;
}

}  // namespace svc::api
