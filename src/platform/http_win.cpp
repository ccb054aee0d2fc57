// HTTP transport over WinHTTP: one request and its answer per call of winHTTPHop (redirects,
// content codings and the address check are the shared exchange's). One session handle per
// proxy choice (in practice one) serves every call, so WinHTTP's pool of kept-alive
// connections is shared; each hop opens its own connection and request handles.
// - One deadline for the whole hop: WinHTTP gives name resolution, connect and send each their
//   own time limit inside one WinHttpSendRequest, so a slow lookup followed by a dead host could
//   take twice the time left. The hop therefore runs on a worker thread of its own and the
//   caller stops waiting at the deadline; the worker, bounded by the same limits, ends by itself
//   and its result is dropped.
// - WinHTTP's own decompression and redirects stay off: the shared exchange does both, the same
//   way as the libcurl build (Wine's WinHTTP also fails a POST redirected with 301/302).
// - The proxy is given to the session (WINHTTP_ACCESS_TYPE_NAMED_PROXY), since Wine ignores a
//   proxy set on the request handle.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/http.h"
#include "platform/system_text.h"

namespace morvo::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

// Sessions are made once per proxy text and kept for the process.
HINTERNET sessionFor(const std::wstring& proxy) {
  static std::mutex mu;
  static std::map<std::wstring, HINTERNET> sessions;
  std::lock_guard lk(mu);
  HINTERNET& h = sessions[proxy];
  if (h == nullptr) {
    // No agent text: the caller's User-Agent header is the only one sent.
    h = proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0)
                      : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return h;
}

struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

std::string describe(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine reports some time-outs with the socket code
      return "the time limit of the request was exceeded";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:  // Wine's code for an untrusted certificate
      return "the server's certificate could not be verified";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection was reset or closed";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the address is not valid";
    default:
      return systemMessage(code);
  }
}

std::string failure(DWORD code) {
  return strprintf("%s (error %lu)", describe(code).c_str(), static_cast<unsigned long>(code));
}

// Limits every blocking step to what is left of the whole exchange's time.
bool applyRemaining(HINTERNET req, Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  const int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
  WinHttpSetTimeouts(req, ms, ms, ms, ms);
  DWORD v = static_cast<DWORD>(ms);
  WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  return true;
}

std::wstring queryHeader(HINTERNET req, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring v(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, which, WINHTTP_HEADER_NAME_BY_INDEX, v.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  v.resize(size / sizeof(wchar_t));
  return v;
}

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Everything a hop needs, copied, so that a worker that outlives its caller owns its data.
struct HopJob {
  std::string method;
  RequestURL url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Clock::time_point deadline;
};

// One request and its answer with synchronous WinHTTP calls; each blocking call is limited to
// what is left of the deadline when it starts.
std::expected<HopAnswer, std::string> runHop(HopJob& job) {
  const std::string textURL = job.url.text();
  // WinHTTP takes a named proxy as host:port; the choice is proxyFor()'s, as on every platform.
  std::string proxy = proxyFor(textURL, proxyVarsFromEnvironment());
  if (!proxy.empty()) {
    proxy.erase(0, proxy.find("://") + 3);
    if (const auto at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
    if (const auto slash = proxy.find('/'); slash != std::string::npos) proxy.erase(slash);
  }
  HINTERNET session = sessionFor(widen(proxy));
  if (session == nullptr) return std::unexpected(failure(GetLastError()));

  // WinHTTP wants an IPv6 literal host in brackets, as it stands in an address.
  const std::wstring host =
      widen(job.url.host.find(':') != std::string::npos ? "[" + job.url.host + "]" : job.url.host);
  const std::wstring path = widen(job.url.target);
  const bool secure = job.url.scheme == "https";

  Handle conn{WinHttpConnect(session, host.c_str(), job.url.port, 0)};
  if (conn.h == nullptr) return std::unexpected(failure(GetLastError()));
  const std::wstring wmethod = widen(job.method);
  Handle r{WinHttpOpenRequest(conn.h, wmethod.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES,
                              WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                                  (secure ? WINHTTP_FLAG_SECURE : 0))};
  if (r.h == nullptr) return std::unexpected(failure(GetLastError()));

  DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

  std::wstring headers;
  for (const auto& [name, value] : job.headers) headers += widen(name + ": " + value + "\r\n");
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(r.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return std::unexpected(failure(GetLastError()));
  }

  const auto timedOut = [] { return std::unexpected(failure(ERROR_WINHTTP_TIMEOUT)); };
  if (!applyRemaining(r.h, job.deadline)) return timedOut();
  const DWORD bodyLen = static_cast<DWORD>(job.body.size());
  void* body = bodyLen != 0 ? job.body.data() : WINHTTP_NO_REQUEST_DATA;
  if (!WinHttpSendRequest(r.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodyLen, bodyLen, 0)) {
    return std::unexpected(failure(GetLastError()));
  }
  if (!applyRemaining(r.h, job.deadline)) return timedOut();
  if (!WinHttpReceiveResponse(r.h, nullptr)) return std::unexpected(failure(GetLastError()));

  HopAnswer hop;
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(r.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return std::unexpected(failure(GetLastError()));
  }
  hop.status = static_cast<int>(status);
  if (isRedirect(status)) {
    hop.location = narrow(queryHeader(r.h, WINHTTP_QUERY_LOCATION));
    if (!hop.location.empty()) return hop;  // its body is not needed
  }
  // Asked before the body is read: Wine answers header queries only until then.
  hop.contentEncoding = narrow(queryHeader(r.h, WINHTTP_QUERY_CONTENT_ENCODING));
  for (;;) {
    if (!applyRemaining(r.h, job.deadline)) return timedOut();
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(r.h, &avail)) return std::unexpected(failure(GetLastError()));
    if (avail == 0) break;
    const size_t old = hop.body.size();
    hop.body.resize(old + avail);
    DWORD got = 0;
    if (!WinHttpReadData(r.h, hop.body.data() + old, avail, &got))
      return std::unexpected(failure(GetLastError()));
    hop.body.resize(old + got);
    if (got == 0) break;
  }
  return hop;
}

std::expected<HopAnswer, std::string> winHTTPHop(const HopRequest& req) {
  using Result = std::expected<HopAnswer, std::string>;
  auto job =
      std::make_shared<HopJob>(HopJob{req.method, req.url, req.headers, req.body, req.deadline});
  auto result = std::make_shared<std::promise<Result>>();
  std::future<Result> done = result->get_future();
  std::thread([job, result] { result->set_value(runHop(*job)); }).detach();
  if (done.wait_until(req.deadline) != std::future_status::ready) {
    return std::unexpected(failure(ERROR_WINHTTP_TIMEOUT));
  }
  return done.get();
}

}  // namespace

std::expected<HTTPResponse, std::string> httpExchange(const HTTPRequest& req) {
  return exchangeWithRedirects(req, winHTTPHop);
}

}  // namespace morvo::platform
