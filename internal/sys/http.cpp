#include "internal/sys/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/base/text.h"

namespace quelto::sys {

namespace {

struct Transfer {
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

// Hosts reached without the environment's proxy: those the operator names in
// no_proxy, and always this machine's loopback names and addresses, which a
// proxy elsewhere cannot reach (the probes of local services use them).
std::string noProxyHosts() {
  const char* env = std::getenv("no_proxy");
  if (env == nullptr || *env == '\0') env = std::getenv("NO_PROXY");
  const std::string given = env != nullptr ? std::string(base::trimSpace(env)) : "";
  if (given == "*") return given;  // every host already
  constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";
  return given.empty() ? std::string(kLoopback) : given + "," + std::string(kLoopback);
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Runs the transfer while waiting on the context's descriptor as well as on
// the transfer's sockets, so that a cancellation ends it at once rather than
// at libcurl's next progress call. CURLE_ABORTED_BY_CALLBACK when ctx ended.
CURLcode performBound(CURL* c, const Context& ctx) {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, c) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      rc = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) rc = msg->data.result;
      break;
    }
    if (ctx.done()) break;
    int waitMs = 1000;
    if (auto dl = ctx.deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now());
      waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, waitMs));
    }
    curl_waitfd extra{};
    extra.fd = ctx.fd();
    extra.events = CURL_WAIT_POLLIN;
    const unsigned extraCount = ctx.fd() >= 0 ? 1 : 0;
    if (curl_multi_poll(multi, extraCount > 0 ? &extra : nullptr, extraCount, waitMs, nullptr) !=
        CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, c);
  curl_multi_cleanup(multi);
  return rc;
}

}  // namespace

base::Expected<int> httpGet(const Context& ctx, const std::string& url,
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
  const std::string noProxy = noProxyHosts();
  curl_easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quelto-setup");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Certificates are verified, against the hashed directory only: no bundle
  // file is read.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_CAPATH, options.caPath.c_str());

  CURLcode rc = performBound(c, ctx);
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
