#include "internal/sys/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "internal/base/text.h"

namespace quelto::sys {

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

// The libcurl functions a request uses. libcurl and the TLS, IDN, LDAP,
// Kerberos and HTTP/2 libraries it pulls in are loaded only when a request is
// made, so that the many runs that make none start without them.
struct CurlAPI {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_poll) multi_poll;
};

template <typename Fn>
bool resolve(void* lib, const char* name, Fn& fn, std::string& why) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    const char* err = dlerror();
    why = err != nullptr ? err : std::string(name) + " not found";
    return false;
  }
  fn = reinterpret_cast<Fn>(sym);
  return true;
}

// The library is never closed: libcurl keeps global state (its TLS library's
// among it) for the life of the process.
base::Expected<CurlAPI> openCurl(const std::string& soname) {
  const std::string prefix = soname + " cannot be loaded: ";
  void* lib = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = dlerror();
    return base::fail(base::Err(prefix + (err != nullptr ? err : "unknown error")));
  }
  CurlAPI api{};
  std::string why;
  if (!resolve(lib, "curl_global_init", api.global_init, why) ||
      !resolve(lib, "curl_easy_strerror", api.easy_strerror, why) ||
      !resolve(lib, "curl_easy_init", api.easy_init, why) ||
      !resolve(lib, "curl_easy_cleanup", api.easy_cleanup, why) ||
      !resolve(lib, "curl_easy_setopt", api.easy_setopt, why) ||
      !resolve(lib, "curl_easy_getinfo", api.easy_getinfo, why) ||
      !resolve(lib, "curl_multi_init", api.multi_init, why) ||
      !resolve(lib, "curl_multi_cleanup", api.multi_cleanup, why) ||
      !resolve(lib, "curl_multi_add_handle", api.multi_add_handle, why) ||
      !resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, why) ||
      !resolve(lib, "curl_multi_perform", api.multi_perform, why) ||
      !resolve(lib, "curl_multi_info_read", api.multi_info_read, why) ||
      !resolve(lib, "curl_multi_poll", api.multi_poll, why)) {
    dlclose(lib);
    return base::fail(base::Err(prefix + why));
  }
  return api;
}

// libcurl, loaded and initialised once per process; the error of the first
// attempt otherwise.
const base::Expected<CurlAPI>& curlAPI() {
  static const base::Expected<CurlAPI> api = []() -> base::Expected<CurlAPI> {
    auto opened = openCurl(kLibcurl);
    if (!opened) return opened;
    if (CURLcode rc = opened->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return base::fail(base::Err(opened->easy_strerror(rc)));
    return opened;
  }();
  return api;
}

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

// Runs the transfer while waiting on the context's descriptor as well as on
// the transfer's sockets, so that a cancellation ends it at once rather than
// at libcurl's next progress call. CURLE_ABORTED_BY_CALLBACK when ctx ended.
CURLcode performBound(const CurlAPI& curl, CURL* c, const Context& ctx) {
  CURLM* multi = curl.multi_init();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl.multi_add_handle(multi, c) != CURLM_OK) {
    curl.multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  while (true) {
    int running = 0;
    if (curl.multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int queued = 0;
      rc = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = curl.multi_info_read(multi, &queued))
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
    if (curl.multi_poll(multi, extraCount > 0 ? &extra : nullptr, extraCount, waitMs, nullptr) !=
        CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  curl.multi_remove_handle(multi, c);
  curl.multi_cleanup(multi);
  return rc;
}

}  // namespace

base::Expected<int> httpGet(const Context& ctx, const std::string& url,
                            const HTTPGetOptions& options) {
  const std::string prefix = "Get " + base::quote(url) + ": ";
  if (auto err = ctx.err()) return base::fail(base::Err(prefix + err->message(), *err));
  const base::Expected<CurlAPI>& loaded = curlAPI();
  if (!loaded) return base::fail(base::Err(prefix + loaded.error().message()));
  const CurlAPI& curl = *loaded;

  std::unique_ptr<CURL, decltype(curl.easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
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
  curl.easy_setopt(c, CURLOPT_URL, url.c_str());
  curl.easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string noProxy = noProxyHosts();
  curl.easy_setopt(c, CURLOPT_NOPROXY, noProxy.c_str());
  curl.easy_setopt(c, CURLOPT_USERAGENT, "quelto-setup");
  curl.easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl.easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Certificates are verified, against the hashed directory only: no bundle
  // file is read.
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl.easy_setopt(c, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  curl.easy_setopt(c, CURLOPT_CAPATH, options.caPath.c_str());

  CURLcode rc = performBound(curl, c, ctx);
  if (rc == CURLE_WRITE_ERROR && t.limitReached) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (auto err = ctx.err()) return base::fail(base::Err(prefix + err->message(), *err));
    // libcurl's clock may fire a hair before the context's deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds) {
      const base::Err late = base::Err::deadlineExceeded();
      return base::fail(base::Err(prefix + late.message(), late));
    }
    std::string why = errbuf[0] != '\0' ? std::string(base::trimSpace(errbuf))
                                        : std::string(curl.easy_strerror(rc));
    return base::fail(base::Err(prefix + why));
  }
  long status = 0;
  curl.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

base::Status loadHTTPLibrary(const std::string& soname) {
  auto opened = openCurl(soname);
  if (!opened) return base::fail(opened.error());
  return {};
}

}  // namespace quelto::sys
