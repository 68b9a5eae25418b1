#include "matrix/transport.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "matrix/matrix.h"

namespace zelkova::matrix {

namespace {

constexpr char kUserAgent[] = "zelkova/" ZELKOVA_VERSION;

size_t appendBody(char* data, size_t size, size_t count, void* out);

// An easy handle with the options that are the same for every call already set, so that a call
// only sets what is its own.
struct EasyHandle {
  explicit EasyHandle(std::chrono::milliseconds timeout) : curl(curl_easy_init()) {
    if (curl == nullptr) return;
    const auto set = [&](CURLoption option, auto value) {
      return curl_easy_setopt(curl, option, value);
    };
    for (CURLcode code : {
             set(CURLOPT_ERRORBUFFER, errors),
             // A homeserver speaks HTTP(S); nothing else may be reached through the setting.
             set(CURLOPT_PROTOCOLS_STR, "http,https"),
             set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"),
             set(CURLOPT_NOSIGNAL, 1L),
             set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())),
             set(CURLOPT_SSL_VERIFYPEER, 1L),
             set(CURLOPT_SSL_VERIFYHOST, 2L),
             set(CURLOPT_USERAGENT, kUserAgent),
             set(CURLOPT_WRITEFUNCTION, &appendBody),
         }) {
      if (code != CURLE_OK && setupError == CURLE_OK) setupError = code;
    }
  }
  ~EasyHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  CURL* const curl;
  CURLcode setupError = CURLE_OK;
  char errors[CURL_ERROR_SIZE] = {};
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

size_t appendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl's own text for a failed transfer: the error buffer when it says something, else the
// generic text of the code.
std::string curlMessage(CURLcode code, const char* buffer) {
  std::string message = buffer[0] != '\0' ? buffer : curl_easy_strerror(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

Error createError(CURLcode code) {
  return Error(std::string("failed to create request: ") + curl_easy_strerror(code));
}

Error createError(CURLUcode code) {
  return Error(std::string("failed to create request: ") + curl_url_strerror(code));
}

// The URL as libcurl reads it, refused unless it is an absolute http(s) URL. Given as a plain
// text, libcurl would guess a scheme for "host:8008/…" and send it to host:8008 over HTTP. The
// path is kept as it is: a room ID of ".." must not be folded into the path before it.
Result<Url> parseURL(const std::string& text) {
  Url url(curl_url());
  if (url == nullptr) return createError(CURLUE_OUT_OF_MEMORY);
  if (CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS)) {
    return createError(code);
  }
  char* raw = nullptr;
  if (CURLUcode code = curl_url_get(url.get(), CURLUPART_SCHEME, &raw, 0)) return createError(code);
  std::unique_ptr<char, CurlFree> scheme(raw);
  if (std::string_view(scheme.get()) != "http" && std::string_view(scheme.get()) != "https") {
    return createError(CURLUE_UNSUPPORTED_SCHEME);
  }
  return url;
}

}  // namespace

struct Transport::Pool {
  Pool(size_t keep, std::chrono::milliseconds timeout) : keep(keep), timeout(timeout) {}

  std::unique_ptr<EasyHandle> borrow() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto handle = std::move(idle.back());
        idle.pop_back();
        return handle;
      }
    }
    return std::make_unique<EasyHandle>(timeout);
  }

  void giveBack(std::unique_ptr<EasyHandle> handle) {
    std::unique_lock lock(mu);
    if (idle.size() < keep) {
      idle.push_back(std::move(handle));
      return;
    }
    lock.unlock();
    handle.reset();  // closes its connections outside the lock
  }

  const size_t keep;
  const std::chrono::milliseconds timeout;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<EasyHandle>> idle;  // guarded by mu; the back is lent first
};

Transport::Transport() : Transport(Options{}) {}

Transport::Transport(Options options)
    : options_(options), pool_(std::make_unique<Pool>(options.idleHandles, options.timeout)) {
  GlobalInit();
}

Transport::~Transport() = default;

namespace {

// One transfer on a borrowed handle.
Result<HttpResponse> perform(EasyHandle& handle, std::string_view method, CURLU* target,
                             const std::vector<std::string>& headers, const std::string& body) {
  CURL* curl = handle.curl;
  handle.errors[0] = '\0';

  Slist headerList;
  for (const auto& line : headers) {
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (next == nullptr) return createError(CURLE_OUT_OF_MEMORY);
    headerList.release();
    headerList.reset(next);
  }
  // Without this, libcurl waits for "100 Continue" before sending larger bodies.
  if (curl_slist* next = curl_slist_append(headerList.get(), "Expect:")) {
    headerList.release();
    headerList.reset(next);
  } else {
    return createError(CURLE_OUT_OF_MEMORY);
  }

  std::string answer;
  const std::string methodText(method);
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(curl, option, value);
  };
  // The options of this call point at its URL, header list, body and answer: they are set
  // before the transfer and cleared after it, so that a pooled handle never points at them.
  const auto clear = [&] {
    set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    set(CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
  };
  for (CURLcode code : {
           set(CURLOPT_CURLU, target),
           set(CURLOPT_HTTPHEADER, headerList.get()),
           set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())),
           set(CURLOPT_POSTFIELDS, body.data()),
           set(CURLOPT_CUSTOMREQUEST, methodText.c_str()),
           set(CURLOPT_WRITEDATA, &answer),
       }) {
    if (code != CURLE_OK) {
      clear();
      return createError(code);
    }
  }

  CURLcode code = curl_easy_perform(curl);
  clear();
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    // An answer whose status line arrived broke off while its body was read.
    if (status != 0)
      return Error("failed to read response body: " + curlMessage(code, handle.errors));
    return Error("request error: " + curlMessage(code, handle.errors));
  }
  return HttpResponse{status, std::move(answer)};
}

}  // namespace

Result<HttpResponse> Transport::Do(std::string_view method, const std::string& url,
                                   const std::vector<std::string>& headers,
                                   const std::string& body) {
  auto target = parseURL(url);
  if (!target) return target.error();
  std::unique_ptr<EasyHandle> handle = pool_->borrow();
  if (handle->curl == nullptr) return Error("failed to create request: curl_easy_init failed");
  if (handle->setupError != CURLE_OK) return createError(handle->setupError);
  Result<HttpResponse> result = perform(*handle, method, target->get(), headers, body);
  // The handle's connections stay open for the next call.
  pool_->giveBack(std::move(handle));
  return result;
}

}  // namespace zelkova::matrix
