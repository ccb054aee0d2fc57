/*
 * Renders stored results as one HTML page and as JSON. renderResultsPage appends a head holding
 * resultsPageStyle(), then the histogram, reasons and latest sections, into one string built from
 * PageData; every text taken from the store goes through htmlEscape. resultsPageCsp hashes that
 * same style string, so the style block and the header stay in step. resultsJson maps each
 * ResultRow to keys in a fixed order, with null for absent optional values.
 */
#include "server/store/results_page.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace morvo::svc {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is broken.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as broken, so no byte past the end is read.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are no characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

std::string num(int64_t v) { return std::to_string(v); }
// Absent values are shown as a dash rather than as 0.
std::string num(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "—"; }

std::string sha256Base64(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  // Base64 of L bytes needs 4*ceil(L/3) characters plus the NUL that EVP_EncodeBlock writes. A
  // SHA-256 digest is 32 bytes, which gives 44 characters.
  unsigned char out[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

std::string percent(int64_t part, int64_t whole) {
  // A whole of zero or less yields "0%" instead of dividing by zero.
  if (whole <= 0) return "0%";
  return strprintf("%.1f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

void histogram(std::string& h, const PageData& d) {
  if (d.bins.empty()) {
    h += "<p class=\"empty\">还没有测出上限的测试。</p>\n";
    return;
  }
  constexpr int kW = 720, kH = 260, kLeft = 48, kRight = 12, kTop = 16, kBottom = 44;
  const int plotW = kW - kLeft - kRight, plotH = kH - kTop - kBottom;
  // peak starts at 1, so bins that all count zero draw height-0 bars instead of dividing by zero.
  int64_t peak = 1;
  for (const auto& b : d.bins) peak = std::max(peak, b.count);
  // The plot is 720-48-12 = 660 wide and 260-16-44 = 200 high. With 10 bins the slot is 66, so
  // each bar is 64 wide with a 1-unit gap on each side.
  const double slot = static_cast<double>(plotW) / static_cast<double>(d.bins.size());
  h += strprintf(
      "<svg class=\"histogram\" viewBox=\"0 0 %d %d\" width=\"%d\" height=\"%d\" role=\"img\" "
      "aria-labelledby=\"hist-title\"><title id=\"hist-title\">估计上限的分布，每格 %lld 条</title>\n",
      kW, kH, kW, kH, static_cast<long long>(d.binWidth));
  // Axes, the highest count on the left, every bin's lower edge below (thinned when crowded).
  h += strprintf("<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>", kLeft,
                 kTop + plotH, kLeft + plotW, kTop + plotH);
  h += strprintf("<line class=\"axis\" x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\"/>\n", kLeft, kTop,
                 kLeft, kTop + plotH);
  h += strprintf("<text class=\"tick\" x=\"%d\" y=\"%d\" text-anchor=\"end\">%lld</text>", kLeft - 6,
                 kTop + 10, static_cast<long long>(peak));
  h += strprintf("<text class=\"tick\" x=\"%d\" y=\"%d\" text-anchor=\"end\">0</text>\n", kLeft - 6,
                 kTop + plotH);
  // Labels go on every ceil(n/8)-th bin, so there are at most eight of them: 20 bins give a step
  // of 3 and labels on bins 0, 3, …, 18.
  const std::size_t labelEvery = std::max<std::size_t>(1, (d.bins.size() + 7) / 8);
  for (std::size_t i = 0; i < d.bins.size(); ++i) {
    const auto& b = d.bins[i];
    const double x = kLeft + slot * static_cast<double>(i);
    // Heights scale to the tallest bin: a count equal to peak fills all 200 units, and bars grow
    // upward from the bottom axis.
    const double barH = static_cast<double>(plotH) * static_cast<double>(b.count) /
                        static_cast<double>(peak);
    h += strprintf(
        "<rect class=\"bar\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\">"
        "<title>%lld–%lld 条：%lld 次测试</title></rect>\n",
        x + 1.0, kTop + plotH - barH, std::max(1.0, slot - 2.0), barH,
        static_cast<long long>(b.low), static_cast<long long>(b.low + d.binWidth - 1),
        static_cast<long long>(b.count));
    if (i % labelEvery == 0)
      h += strprintf("<text class=\"tick\" x=\"%.1f\" y=\"%d\">%lld</text>\n", x + 1.0,
                     kTop + plotH + 16, static_cast<long long>(b.low));
  }
  h += strprintf("<text class=\"label\" x=\"%d\" y=\"%d\">估计上限（条，每格 %lld）</text>\n", kLeft,
                 kH - 6, static_cast<long long>(d.binWidth));
  h += "</svg>\n";
}

void reasons(std::string& h, const PageData& d) {
  if (d.reasons.empty()) {
    h += "<p class=\"empty\">还没有结束的测试。</p>\n";
    return;
  }
  h += "<table class=\"reasons\"><thead><tr><th>结束方式</th><th>次数</th><th>占比</th><th></th>"
       "</tr></thead><tbody>\n";
  for (const auto& [reason, n] : d.reasons) {
    // The share is taken against d.total, as the percent column is; a 25% share draws a 50-unit
    // bar out of 200.
    const double share = d.total > 0 ? static_cast<double>(n) / static_cast<double>(d.total) : 0;
    h += "<tr><td>" + htmlEscape(reasonLabel(reason)) + "</td><td class=\"n\">" + num(n) +
         "</td><td class=\"n\">" + percent(n, d.total) + "</td><td>" +
         strprintf("<svg class=\"share\" viewBox=\"0 0 200 12\" width=\"200\" height=\"12\">"
                   "<rect class=\"share-bg\" x=\"0\" y=\"0\" width=\"200\" height=\"12\"/>"
                   "<rect class=\"share-bar\" x=\"0\" y=\"0\" width=\"%.1f\" height=\"12\"/></svg>",
                   200.0 * share) +
         "</td></tr>\n";
  }
  h += "</tbody></table>\n";
}

void latest(std::string& h, const PageData& d, std::string_view callerNetwork) {
  if (d.latest.empty()) {
    h += "<p class=\"empty\">还没有结束的测试。</p>\n";
    return;
  }
  h += "<table class=\"latest\"><thead><tr><th>结束时间（UTC）</th><th>网络</th><th>估计上限</th>"
       "<th>峰值</th><th>结束方式</th><th>客户端</th></tr></thead><tbody>\n";
  for (const auto& r : d.latest) {
    // An empty callerNetwork matches no row, so nothing is highlighted when the caller's network
    // is unknown.
    const bool mine = !callerNetwork.empty() && r.network == callerNetwork;
    // The user agent is escaped once and used both in the title attribute and in the cell.
    // Escaping quotes keeps the attribute closed.
    const std::string ua = htmlEscape(r.userAgent);
    h += mine ? "<tr class=\"mine\">" : "<tr>";
    h += "<td>" + utcMinute(r.endedMs) + "</td><td>" + htmlEscape(r.network) +
         (mine ? " <span class=\"tag\">您的网络</span>" : "") + "</td><td class=\"n\">" +
         num(r.estimate) + "</td><td class=\"n\">" + num(r.peakLive) + "</td><td>" +
         htmlEscape(reasonLabel(r.reason)) + "</td><td class=\"ua\" title=\"" + ua + "\">" + ua +
         "</td></tr>\n";
  }
  h += "</tbody></table>\n";
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    switch (c) {
      // The five special characters are single ASCII bytes, so they are handled before any UTF-8
      // check.
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      default: break;
    }
    const auto u = static_cast<unsigned char>(c);
    // Control characters, newline and tab among them, are replaced rather than kept.
    if (u < 0x20 || u == 0x7F) {
      out += kReplacement;
      ++i;
      continue;
    }
    const std::size_t n = utf8Length(s, i);
    // A broken sequence costs one byte of replacement, and scanning resumes at the next byte, so
    // valid text after it survives.
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string utcMinute(int64_t ms) {
  // Division truncates the milliseconds; this form also drops the seconds.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // gmtime_r writes into the local tm, not into the C library's shared static storage.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

std::string utcIso(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string reasonLabel(std::string_view reason) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"limit_detected", "探到上限"},    {"done", "完成，未触到上限"},
      {"client_interrupt", "用户中断"},  {"lost_server", "客户端与服务失联"},
      {"expired", "超时未报告"},        {"lifetime", "超过会话时长上限"},
      {"shutdown", "服务关闭"},          {"other", "其他原因"},
  };
  // An unknown reason comes back unchanged; the callers escape it before it enters HTML.
  for (const auto& [k, v] : kLabels)
    if (k == reason) return std::string(v);
  return std::string(reason);
}

const std::string& resultsPageStyle() {
  // The string is built once, on first use. Because resultsPageCsp hashes this exact text, any
  // edit here changes the allowed hash with it.
  static const std::string style =
      "body{font-family:\"Noto Sans CJK SC\",\"WenQuanYi Micro Hei\",sans-serif;margin:0;"
      "background:#f6f7f9;color:#1d2330}"
      "main{max-width:980px;margin:0 auto;padding:24px}"
      "h1{font-size:24px;margin:0 0 8px}h2{font-size:18px;margin:28px 0 10px}"
      ".lead{color:#4a5163}.empty{color:#6b7280}"
      "table{border-collapse:collapse;width:100%;background:#fff}"
      "th,td{padding:6px 8px;border-bottom:1px solid #e3e6eb;text-align:left;font-size:14px}"
      "td.n{text-align:right;font-variant-numeric:tabular-nums}"
      "td.ua{max-width:260px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;"
      "color:#4a5163}"
      "tr.mine{background:#fff4d6}.tag{font-size:12px;color:#8a5a00;margin-left:4px}"
      "svg.histogram{background:#fff;max-width:100%;height:auto}"
      ".bar{fill:#3b6fd8}.bar:hover{fill:#2451a8}.axis{stroke:#9aa1ae}"
      ".tick,.label{font-size:11px;fill:#4a5163}"
      ".share-bg{fill:#e3e6eb}.share-bar{fill:#3b6fd8}"
      "footer{margin-top:28px;font-size:12px;color:#6b7280}";
  return style;
}

const std::string& resultsPageCsp() {
  // default-src 'none' blocks scripts, images, fonts and connections; only the hashed style is
  // allowed.
  static const std::string csp = "default-src 'none'; style-src 'sha256-" +
                                 sha256Base64(resultsPageStyle()) +
                                 "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return csp;
}

std::string renderResultsPage(const PageData& d, std::string_view callerNetwork,
                              bool storeOpen) {
  std::string h;
  h.reserve(32 * 1024);
  h += "<!DOCTYPE html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
       "<title>ry-morvo 测试结果</title><style>";
  h += resultsPageStyle();
  h += "</style></head><body><main>\n<h1>运营商 CGNAT 会话上限：本服务测到的结果</h1>\n";
  // With storeOpen false, d is not read and only the notice and the footer are drawn.
  if (!storeOpen) {
    h += "<p class=\"lead\">本服务没有开启结果存储（启动时加 --db 文件），所以这里没有结果。</p>\n";
  } else {
    h += "<p class=\"lead\">共 " + num(d.total) + " 次测试。";
    if (!callerNetwork.empty()) {
      // The caller's network is escaped like any other stored text before it enters the lead
      // paragraph.
      h += "您的网络 " + htmlEscape(callerNetwork) + " 有 " + num(d.callerNetworkTests) +
           " 次测试" + (d.callerNetworkTests > 0 ? "，在下表中以底色标出。" : "。");
    }
    h += "</p>\n<section><h2>估计上限的分布</h2>\n";
    histogram(h, d);
    h += "</section>\n<section><h2>测试的结束方式</h2>\n";
    reasons(h, d);
    // The heading counts the rows actually shown, which can be fewer than the number asked for.
    h += "</section>\n<section><h2>最近 " + num(static_cast<int64_t>(d.latest.size())) +
         " 次测试</h2>\n";
    latest(h, d, callerNetwork);
    h += "</section>\n";
  }
  h += "<footer>估计上限：服务根据客户端的报告算出，取第一次出现连接被掐断或被拒绝之前那次报告的"
       "在线连接数；没有出现则为“—”。地址只保留到 /24（IPv4）或 /48（IPv6）。</footer>\n"
       "</main></body></html>\n";
  return h;
}

std::string resultsJson(const std::vector<ResultRow>& rows) {
  using nlohmann::ordered_json;
  // Absent optionals become JSON null, so every row carries the same keys.
  auto opt = [](const std::optional<int64_t>& v) -> ordered_json {
    return v ? ordered_json(*v) : ordered_json(nullptr);
  };
  ordered_json list = ordered_json::array();
  for (const auto& r : rows) {
    ordered_json j;
    j["id"] = r.id;
    j["started"] = utcIso(r.startedMs);
    j["ended"] = utcIso(r.endedMs);
    j["reason"] = r.reason;
    j["network"] = r.network;
    j["userAgent"] = r.userAgent;
    j["tierAsked"] = r.tierAsked;
    j["tierGranted"] = r.tierGranted;
    j["reports"] = r.reports;
    j["opened"] = opt(r.opened);
    j["failed"] = opt(r.failed);
    j["live"] = opt(r.live);
    j["broken"] = opt(r.broken);
    j["rejected"] = opt(r.rejected);
    j["peakLive"] = opt(r.peakLive);
    j["estimate"] = opt(r.estimate);
    j["dataPlane"] = ordered_json{{"admitted", r.admitted},
                                  {"refused", r.refused},
                                  {"evicted", r.evicted},
                                  {"cut", r.cut}};
    if (r.emulator) {
      j["emulator"] = ordered_json{{"natLimit", opt(r.emulator->natLimit)},
                                   {"natMode", r.emulator->natMode},
                                   {"sporadicCuts", opt(r.emulator->sporadicCuts)},
                                   {"cutEveryMs", opt(r.emulator->cutEveryMs)}};
    } else {
      j["emulator"] = nullptr;
    }
    list.push_back(std::move(j));
  }
  // With error_handler_t::replace, invalid UTF-8 in network or userAgent is replaced during dump
  // instead of throwing.
  return ordered_json{{"results", std::move(list)}}.dump(-1, ' ', false,
                                                          ordered_json::error_handler_t::replace);
}

}  // namespace morvo::svc
