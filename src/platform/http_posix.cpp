// HTTP transport over libcurl. Every call gets a new easy handle; all handles share one
// connection cache through a share object, so kept-alive connections serve later calls.
#include <curl/curl.h>

#include <array>
#include <mutex>

#include "control/text.h"
#include "platform/http.h"

namespace morvo::platform {
namespace {

// One mutex per kind of shared data; libcurl asks for them through the callbacks below.
std::array<std::mutex, CURL_LOCK_DATA_LAST> gShareLocks;

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void*) {
  gShareLocks[static_cast<size_t>(data)].lock();
}
void shareUnlock(CURL*, curl_lock_data data, void*) {
  gShareLocks[static_cast<size_t>(data)].unlock();
}

// The process-wide connection pool; created once, thread-safely, and kept for the process.
CURLSH* sharedPool() {
  static CURLSH* const share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* s = curl_share_init();
    if (s != nullptr) {
      curl_share_setopt(s, CURLSHOPT_LOCKFUNC, shareLock);
      curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, shareUnlock);
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return s;
  }();
  return share;
}

size_t collectBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~EasyHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

}  // namespace

std::expected<HttpResponse, std::string> httpExchange(const HttpRequest& req) {
  CURLSH* pool = sharedPool();
  EasyHandle e;
  if (e.h == nullptr || pool == nullptr) {
    return std::unexpected(std::string("HTTP client could not be created"));
  }
  CURL* h = e.h;
  char errbuf[CURL_ERROR_SIZE] = {};
  HttpResponse resp;

  for (const auto& [name, value] : req.headers) {
    e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
  }
  // Suppress what libcurl would add on its own: "Accept: */*", and "Expect: 100-continue"
  // (with its wait) for larger POST bodies. Host, Content-Length and Accept-Encoding stay.
  e.headers = curl_slist_append(e.headers, "Accept:");
  e.headers = curl_slist_append(e.headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_SHARE, pool);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  // Redirects: at most 10 followed, the 11th is an error. POSTREDIR 0 turns a POST into a GET
  // without body after 301/302/303; 307/308 always repeat the POST with its body.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_POSTREDIR, 0L);
  // Ask for gzip only and let libcurl inflate it.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Certificates are always checked against the system's roots; there is no switch to skip it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The proxy is exactly proxyFor()'s choice; "" also stops libcurl reading the environment.
  const std::string proxy = proxyFor(req.url, proxyVarsFromEnvironment());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);

  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const char* what = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(strprintf("%s %s: %s", req.method.c_str(), req.url.c_str(), what));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace morvo::platform
