#include "internal/sys/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace quelto::sys {

namespace {

struct Transfer {
  const Context* ctx = nullptr;
  size_t maxBody = 0;
  size_t received = 0;
  bool limitReached = false;
};

size_t onBody(char*, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t room = t->maxBody - std::min(t->maxBody, t->received);
  if (n > room) {
    // Enough of the body: accepting less than offered stops the transfer.
    t->received += room;
    t->limitReached = true;
    return room;
  }
  t->received += n;
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->done() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

base::Result<int> httpGet(const Context& ctx, const std::string& url,
                          const HTTPGetOptions& options) {
  static std::once_flag once;
  static CURLcode globalInit = CURLE_OK;
  std::call_once(once, [] { globalInit = curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::string prefix = "Get " + base::quote(url) + ": ";
  if (auto err = ctx.err()) return base::fail(base::Err(prefix + err->message(), *err));
  if (globalInit != CURLE_OK) return base::fail(base::Err(prefix + curl_easy_strerror(globalInit)));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return base::fail(base::Err(prefix + "cannot create a transfer"));
  CURL* c = easy.get();

  // The context's deadline can be nearer than the request's own limit.
  auto timeout = options.timeout;
  bool deadlineBinds = false;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
    if (left < timeout) {
      timeout = std::max(left, std::chrono::milliseconds(1));
      deadlineBinds = true;
    }
  }

  Transfer t;
  t.ctx = &ctx;
  t.maxBody = options.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quelto-setup");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && t.limitReached) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (auto err = ctx.err()) return base::fail(base::Err(prefix + err->message(), *err));
    // libcurl's clock may fire a hair before the context's deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
      const base::Err late = base::Err::deadlineExceeded();
      return base::fail(base::Err(prefix + late.message(), late));
    }
    std::string why = errbuf[0] != '\0' ? std::string(base::trimSpace(errbuf))
                                        : std::string(curl_easy_strerror(rc));
    return base::fail(base::Err(prefix + why));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace quelto::sys
