// HTTP transport over WinHTTP. One session handle per proxy choice (in practice one) serves
// every call, so WinHTTP's pool of kept-alive connections is shared; each call opens its own
// connection and request handles.
// - Where the decompression option is refused (as under Wine), "Accept-Encoding: gzip" is sent
//   and gzip answers are inflated here with zlib.
// - Redirects are followed here rather than by WinHTTP: Wine's WinHTTP fails a POST redirected
//   with 301/302 and does not follow 303 or 308 after a POST. The rules are those of every
//   platform: at most 10, 301/302/303 go on as GET without body, 307/308 repeat the request.
// - The proxy is given to the session (WINHTTP_ACCESS_TYPE_NAMED_PROXY), since Wine ignores a
//   proxy set on the request handle.
#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "control/text.h"
#include "platform/http.h"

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

struct Session {
  HINTERNET h = nullptr;
  bool decompresses = false;  // WinHTTP inflates by itself
};

Session openSession(const std::wstring& proxy) {
  Session r;
  // No agent text: the caller's User-Agent header is the only one sent.
  r.h = proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0)
                      : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                    WINHTTP_NO_PROXY_BYPASS, 0);
  if (r.h == nullptr) return r;
  DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
  r.decompresses = WinHttpSetOption(r.h, WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip) != FALSE;
  return r;
}

// Sessions are made once per proxy text and kept for the process.
Session sessionFor(const std::wstring& proxy) {
  static std::mutex mu;
  static std::map<std::wstring, Session> sessions;
  std::lock_guard lk(mu);
  auto it = sessions.find(proxy);
  if (it == sessions.end() || it->second.h == nullptr)
    it = sessions.insert_or_assign(proxy, openSession(proxy)).first;
  return it->second;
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
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "stopped after 10 redirects";
    case ERROR_INVALID_DATA:
      return "the compressed answer could not be inflated";
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "the address is not valid";
    default:
      return "the request failed";
  }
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

std::expected<std::string, std::string> gunzip(const std::string& in) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK)
    return std::unexpected(std::string("gzip: init failed"));
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::unexpected(std::string("gzip: corrupt compressed answer"));
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return std::unexpected(std::string("gzip: truncated compressed answer"));
    }
  }
  inflateEnd(&zs);
  return out;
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

// The absolute address of a Location value, taken relative to the address that answered.
std::string resolveLocation(const std::string& base, const std::string& loc) {
  if (loc.find("://") != std::string::npos) return loc;
  const auto schemeEnd = base.find("://");
  if (schemeEnd == std::string::npos) return loc;
  if (loc.starts_with("//")) return base.substr(0, schemeEnd + 1) + loc;
  const auto pathStart = base.find('/', schemeEnd + 3);
  const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
  if (loc.starts_with("/")) return origin + loc;
  std::string dir = pathStart == std::string::npos ? "/" : base.substr(pathStart);
  dir = dir.substr(0, dir.find_first_of("?#"));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + loc;
}

struct Hop {
  DWORD status = 0;
  std::string location;  // set for a redirect
  std::string body;
};

}  // namespace

std::expected<HttpResponse, std::string> httpExchange(const HttpRequest& req) {
  const auto deadline = Clock::now() + req.timeout;
  std::string method = req.method;
  std::string url = req.url;
  std::string payload = req.body;
  const auto fail = [&](DWORD code) {
    return std::unexpected(strprintf("%s %s: %s (error %lu)", method.c_str(), url.c_str(),
                                     describe(code).c_str(), static_cast<unsigned long>(code)));
  };

  // One request and its answer; WinHTTP's own redirect handling is off.
  const auto exchangeOnce = [&]() -> std::expected<Hop, DWORD> {
    // WinHTTP takes a named proxy as host:port; the choice is proxyFor()'s, as on every platform.
    std::string proxy = proxyFor(url, proxyVarsFromEnvironment());
    if (!proxy.empty()) {
      proxy.erase(0, proxy.find("://") + 3);
      if (const auto at = proxy.rfind('@'); at != std::string::npos) proxy.erase(0, at + 1);
      if (const auto slash = proxy.find('/'); slash != std::string::npos) proxy.erase(slash);
    }
    const Session s = sessionFor(widen(proxy));
    if (s.h == nullptr) return std::unexpected(GetLastError());

    const std::wstring wurl = widen(url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), static_cast<DWORD>(wurl.size()), 0, &uc)) {
      return std::unexpected(GetLastError());
    }
    if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS) {
      return std::unexpected(static_cast<DWORD>(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    }
    const std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    Handle conn{WinHttpConnect(s.h, host.c_str(), uc.nPort, 0)};
    if (conn.h == nullptr) return std::unexpected(GetLastError());
    const std::wstring wmethod = widen(method);
    Handle r{WinHttpOpenRequest(conn.h, wmethod.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                WINHTTP_DEFAULT_ACCEPT_TYPES,
                                uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
    if (r.h == nullptr) return std::unexpected(GetLastError());

    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);

    std::wstring headers;
    for (const auto& [name, value] : req.headers) headers += widen(name + ": " + value + "\r\n");
    if (!s.decompresses) headers += L"Accept-Encoding: gzip\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(r.h, headers.c_str(), static_cast<DWORD>(headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      return std::unexpected(GetLastError());
    }

    if (!applyRemaining(r.h, deadline))
      return std::unexpected(static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    const DWORD bodyLen = static_cast<DWORD>(payload.size());
    void* body = bodyLen != 0 ? payload.data() : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(r.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodyLen, bodyLen, 0)) {
      return std::unexpected(GetLastError());
    }
    if (!applyRemaining(r.h, deadline))
      return std::unexpected(static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    if (!WinHttpReceiveResponse(r.h, nullptr)) return std::unexpected(GetLastError());

    Hop hop;
    DWORD size = sizeof hop.status;
    if (!WinHttpQueryHeaders(r.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &hop.status, &size,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::unexpected(GetLastError());
    }
    if (isRedirect(hop.status)) {
      hop.location = narrow(queryHeader(r.h, WINHTTP_QUERY_LOCATION));
      if (!hop.location.empty()) return hop;  // its body is not needed
    }
    // Asked before the body is read: Wine answers header queries only until then.
    const bool gzipped = narrow(queryHeader(r.h, WINHTTP_QUERY_CONTENT_ENCODING)) == "gzip";
    for (;;) {
      if (!applyRemaining(r.h, deadline))
        return std::unexpected(static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(r.h, &avail)) return std::unexpected(GetLastError());
      if (avail == 0) break;
      const size_t old = hop.body.size();
      hop.body.resize(old + avail);
      DWORD got = 0;
      if (!WinHttpReadData(r.h, hop.body.data() + old, avail, &got))
        return std::unexpected(GetLastError());
      hop.body.resize(old + got);
      if (got == 0) break;
    }
    if (Clock::now() > deadline) return std::unexpected(static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    // Inflate when the body is still gzip (WinHTTP did not decompress it).
    if (hop.body.size() >= 2 && static_cast<unsigned char>(hop.body[0]) == 0x1f &&
        static_cast<unsigned char>(hop.body[1]) == 0x8b && gzipped) {
      auto plain = gunzip(hop.body);
      if (!plain) return std::unexpected(static_cast<DWORD>(ERROR_INVALID_DATA));
      hop.body = std::move(*plain);
    }
    return hop;
  };

  for (int redirects = 0;; ++redirects) {
    auto hop = exchangeOnce();
    if (!hop) return fail(hop.error());
    if (hop->location.empty())
      return HttpResponse{static_cast<int>(hop->status), std::move(hop->body)};
    if (redirects == 10) return fail(ERROR_WINHTTP_REDIRECT_FAILED);
    url = resolveLocation(url, hop->location);
    if (hop->status == 301 || hop->status == 302 || hop->status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      payload.clear();
    }
  }
}

}  // namespace morvo::platform
