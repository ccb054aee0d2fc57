// HTTP transport over libcurl: one request and its answer per easy handle (redirects, content
// codings and the deadline are the shared exchange's). All handles share one connection cache
// through a share object, so kept-alive connections serve later calls.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/text.h"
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

// Keeps Location and Content-Encoding of the last answer (a proxy's CONNECT answer comes first).
size_t collectHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<HopAnswer*>(user);
  const std::string_view line(data, size * n);
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    if (line.size() <= name.size() + 1 || line[name.size()] != ':') return std::nullopt;
    for (size_t i = 0; i < name.size(); ++i) {
      if (asciiLower(line[i]) != name[i]) return std::nullopt;
    }
    std::string_view v = line.substr(name.size() + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    return std::string(v);
  };
  if (line.starts_with("HTTP/")) {
    hop->location.clear();
    hop->contentEncoding.clear();
  } else if (auto v = value("location")) {
    hop->location = std::move(*v);
  } else if (auto v = value("content-encoding")) {
    hop->contentEncoding = std::move(*v);
  }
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

std::expected<HopAnswer, std::string> curlHop(const HopRequest& req) {
  CURLSH* pool = sharedPool();
  EasyHandle e;
  if (e.h == nullptr || pool == nullptr) {
    return std::unexpected(std::string("HTTP client could not be created"));
  }
  CURL* h = e.h;
  char errbuf[CURL_ERROR_SIZE] = {};
  HopAnswer answer;

  for (const auto& [name, value] : req.headers) {
    e.headers = curl_slist_append(e.headers, (name + ": " + value).c_str());
  }
  // Suppress what libcurl would add on its own: "Accept: */*", and "Expect: 100-continue"
  // (with its wait) for larger POST bodies. Host and Content-Length stay.
  e.headers = curl_slist_append(e.headers, "Accept:");
  e.headers = curl_slist_append(e.headers, "Expect:");

  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        req.deadline - std::chrono::steady_clock::now())
                        .count();
  if (left <= 0) return std::unexpected(std::string("the time limit of the request was exceeded"));
  const std::string url = req.url.text();
  curl_easy_setopt(h, CURLOPT_SHARE, pool);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // What is left of the whole exchange; it covers name resolution, connect and transfer.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  // Redirects and content codings are handled by the shared exchange, as on every platform.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // The target was checked and escaped already; libcurl must send it as it is.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // Certificates are always checked against the system's roots; there is no switch to skip it.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The proxy is exactly proxyFor()'s choice; "" also stops libcurl reading the environment.
  const std::string proxy = proxyFor(url, proxyVarsFromEnvironment());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);

  if (req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    return std::unexpected(std::string(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  return answer;
}

}  // namespace

std::expected<HTTPResponse, std::string> httpExchange(const HTTPRequest& req) {
  return exchangeWithRedirects(req, curlHop);
}

}  // namespace morvo::platform
