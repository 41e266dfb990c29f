#include "service/api/internal/transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/base/text.h"
#include "service/observe/observer.h"

namespace svc::api {
namespace {

// curl's built-in trust store, for the requests that name none of their
// own (a handle keeps what an earlier request set).
struct BuiltInTrust {
  std::optional<std::string> CAInfo;
  std::optional<std::string> CAPath;
};
BuiltInTrust gBuiltInTrust;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (CURL* probe = curl_easy_init()) {
      char* value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &value) == CURLE_OK && value != nullptr) {
        gBuiltInTrust.CAInfo = value;
      }
      value = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAPATH, &value) == CURLE_OK && value != nullptr) {
        gBuiltInTrust.CAPath = value;
      }
      curl_easy_cleanup(probe);
    }
  });
}

const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }
const char* OrNull(const std::optional<std::string>& s) { return s ? s->c_str() : nullptr; }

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
  void Swap(HeaderList& other) { std::swap(head_, other.head_); }

 private:
  curl_slist* head_ = nullptr;
};

// One header line as its parts: "Name: value", or "Name;" / "Name:" (curl's
// ways of sending an empty value and of not sending a header at all).
struct Line {
  std::string_view Name;
  std::string_view Separator;
  std::string_view Value;

  bool Spells(const std::string& text) const {
    return text.size() == Name.size() + Separator.size() + Value.size() && text.starts_with(Name) &&
           std::string_view(text).substr(Name.size()).starts_with(Separator) && text.ends_with(Value);
  }
  std::string Text() const {
    std::string text;
    text.reserve(Name.size() + Separator.size() + Value.size());
    text.append(Name).append(Separator).append(Value);
    return text;
  }
};

// A thread's handle and the header list it was last given. Both are kept
// between the thread's requests: the handle holds the live connections, the
// DNS cache and every option that is the same for all requests; the list is
// used again as long as the next request's lines are the same.
struct ThreadHandle {
  CURL* Handle = nullptr;
  char ErrorText[CURL_ERROR_SIZE] = {0};
  HeaderList List;
  std::vector<std::string> Lines;  // the text of List, line by line
  TrustStore Trust;                // set on Handle last; empty: curl's own

  ~ThreadHandle() {
    if (Handle != nullptr) curl_easy_cleanup(Handle);
  }
};
thread_local ThreadHandle tThreadHandle;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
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

// Where a reply goes while it is read.
struct Sink {
  Response Resp;
  size_t Limit = 0;  // of the body; 0: none
  bool Overflowed = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t bytes = size * n;
  if (sink->Limit != 0 && bytes > sink->Limit - sink->Resp.Body.size()) {
    // Taking fewer bytes than offered makes curl end the transfer.
    sink->Overflowed = true;
    return 0;
  }
  sink->Resp.Body.append(data, bytes);
  return bytes;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = &static_cast<Sink*>(user)->Resp;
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

// What every request of a handle shares, set once per handle.
void ConfigureHandle(CURL* c, char* errorText) {
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
}

// The header lines of the request, in the order they are sent: the
// caller's, then the ones that stop curl from adding its own defaults. Fails
// on a name or value that cannot be sent.
Result<std::vector<Line>> RequestLines(const HttpRequest& req, const std::string& prefix) {
  static const Headers kNone;
  const Headers& h = req.Headers != nullptr ? *req.Headers : kNone;
  std::vector<Line> lines;
  lines.reserve(h.size() + 3);
  for (const auto& [name, value] : h) {
    if (!ValidName(name)) return errors::Fail(fmt::format("{}: invalid header field name {:?}", prefix, name));
    if (!ValidValue(value)) return errors::Fail(fmt::format("{}: invalid header field value for {:?}", prefix, name));
    lines.push_back(value.empty() ? Line{name, ";", ""} : Line{name, ": ", value});
  }
  // Only the caller's headers go out: drop curl's own defaults.
  if (!HasHeader(h, "Accept"))
    lines.push_back(req.Accept.empty() ? Line{"Accept", ":", ""} : Line{"Accept", ": ", req.Accept});
  if (!HasHeader(h, "Expect")) lines.push_back(Line{"Expect", ":", ""});
  if (req.Body && !HasHeader(h, "Content-Type")) lines.push_back(Line{"Content-Type", ":", ""});
  return lines;
}

bool SameLines(const std::vector<std::string>& sent, const std::vector<Line>& lines) {
  if (sent.size() != lines.size()) return false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].Spells(sent[i])) return false;
  }
  return true;
}

// Builds the list for `lines`; false when out of memory.
bool BuildList(const std::vector<Line>& lines, HeaderList& list, std::vector<std::string>* texts) {
  if (texts != nullptr) texts->clear();
  for (const Line& line : lines) {
    std::string text = line.Text();
    if (!list.Append(text)) return false;
    if (texts != nullptr) texts->push_back(std::move(text));
  }
  return true;
}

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
  auto lines = RequestLines(req, prefix);
  if (!lines) return errors::Fail(lines.error());

  GlobalInit();
  // A request without reuse gets a handle, an error buffer and a list of its
  // own, all gone when it returns.
  HeaderList ownList;
  char ownErrorText[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<CURL, EasyDeleter> own;
  CURL* c = nullptr;
  char* errorText = nullptr;
  curl_slist* list = nullptr;
  TrustStore ownTrust;  // a new handle starts with curl's own store
  TrustStore* applied = &ownTrust;
  if (req.Reuse) {
    ThreadHandle& t = tThreadHandle;
    if (t.Handle == nullptr) {
      t.Handle = curl_easy_init();
      if (t.Handle == nullptr) return errors::Fail(prefix + ": cannot create an HTTP handle");
      ConfigureHandle(t.Handle, t.ErrorText);
    }
    if (!SameLines(t.Lines, *lines)) {
      HeaderList fresh;
      std::vector<std::string> texts;
      if (!BuildList(*lines, fresh, &texts)) return errors::Fail(prefix + ": out of memory");
      // The handle is idle here, so the old list may go.
      t.List.Swap(fresh);
      t.Lines = std::move(texts);
    }
    c = t.Handle;
    errorText = t.ErrorText;
    list = t.List.Get();
    applied = &t.Trust;
  } else {
    if (!BuildList(*lines, ownList, nullptr)) return errors::Fail(prefix + ": out of memory");
    own.reset(curl_easy_init());
    c = own.get();
    if (c == nullptr) return errors::Fail(prefix + ": cannot create an HTTP handle");
    ConfigureHandle(c, ownErrorText);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    errorText = ownErrorText;
    list = ownList.Get();
  }

  // Everything below changes from request to request, and every one of these
  // options is set on each request, so nothing of the thread's previous
  // request (its body, its method) carries over.
  Sink sink;
  sink.Limit = req.MaxResponseBytes;
  errorText[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, req.Url.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // Set whenever it differs from what the handle has, so a handle never
  // keeps another client's store and the usual request sets nothing.
  static const TrustStore kSystem;
  const TrustStore& trust = req.Trust != nullptr ? *req.Trust : kSystem;
  if (trust.CAFile != applied->CAFile || trust.CAPath != applied->CAPath) {
    const bool custom = !trust.CAFile.empty() || !trust.CAPath.empty();
    curl_easy_setopt(c, CURLOPT_CAINFO, custom ? OrNull(trust.CAFile) : OrNull(gBuiltInTrust.CAInfo));
    curl_easy_setopt(c, CURLOPT_CAPATH, custom ? OrNull(trust.CAPath) : OrNull(gBuiltInTrust.CAPath));
    *applied = trust;
  }
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, req.Ctx != nullptr ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<Context*>(req.Ctx));

  const bool bodyMethod = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  const bool withBody = req.Body || bodyMethod;
  if (withBody) {
    // Methods that carry a body always send one (Content-Length: 0 when
    // empty), as browsers and other HTTP clients do.
    static const std::string kEmpty;
    const std::string& body = req.Body ? *req.Body : kEmpty;
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  // curl copies the method; no custom method is the plain POST or GET.
  const bool plain = req.Method == (withBody ? "POST" : "GET");
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, plain ? nullptr : std::string(req.Method).c_str());

  CURLcode rc = curl_easy_perform(c);
  if (withBody) {
    // The handle outlives this call: forget the body, which lives in the
    // caller's frame.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  }
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return errors::Fail(prefix + ": context canceled");
    if (sink.Overflowed) {
      return errors::Fail(fmt::format("{}: the reply's body exceeds the limit of {} bytes", prefix, sink.Limit));
    }
    std::string reason = errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(rc));
    return errors::Fail(fmt::format("{}: {}", prefix, reason));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  sink.Resp.StatusCode = status;
  return std::move(sink.Resp);
}

}  // namespace

TrustStore ResolveTrust(const std::string& caFile, const char* (*env)(const char*)) {
  if (!caFile.empty()) return {caFile, ""};
  TrustStore t;
  if (const char* f = env("SSL_CERT_FILE"); f != nullptr) t.CAFile = f;
  if (const char* d = env("SSL_CERT_DIR"); d != nullptr) t.CAPath = d;
  return t;
}

Result<Response> Send(const HttpRequest& req) {
  const auto started = std::chrono::steady_clock::now();
  auto resp = Exchange(req);
  observe::Get().PlatformRequest(req.Service, resp ? static_cast<int>(resp->StatusCode) : 0,
                                 std::chrono::steady_clock::now() - started);
  return resp;
}

}  // namespace svc::api
