#include "src/editor/video_request.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <limits>

#include "foundation/text.h"

namespace brisko::editor {
namespace {

namespace http = boost::beast::http;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits as a number; a number past 64 bits is as good as infinite for a file's bytes.
std::uint64_t saturating_number(std::string_view digits) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

bool host_is_this_server(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = host.substr(0, colon);
  const std::string_view digits = host.substr(colon + 1);
  if (!all_digits(digits) || digits.size() > 5 || saturating_number(digits) != port) return false;
  return name == "127.0.0.1" || text::iequals(name, "localhost");
}

// Whether the target names the served video: "/video/<token>", then nothing or "/<name>".
bool names_the_video(std::string_view target, std::string_view token) {
  if (token.empty()) return false;
  constexpr std::string_view kPrefix = "/video/";
  if (!target.starts_with(kPrefix)) return false;
  target.remove_prefix(kPrefix.size());
  if (!target.starts_with(token)) return false;
  target.remove_prefix(token.size());
  return target.empty() || target.front() == '/';
}

}  // namespace

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  const ByteRange whole{0, size == 0 ? 0 : size - 1, false};
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || !text::iequals(header.substr(0, kUnit.size()), kUnit))
    return whole;
  const std::string_view spec = header.substr(kUnit.size());
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = spec.substr(0, dash);
  const std::string_view b = spec.substr(dash + 1);
  // Several ranges, spaces, signs or anything else make no range of ours: the whole file.
  if (!(a.empty() || all_digits(a)) || !(b.empty() || all_digits(b)) || (a.empty() && b.empty()))
    return whole;
  if (a.empty()) {  // the last n bytes
    const std::uint64_t n = saturating_number(b);
    if (n == 0 || size == 0) return std::nullopt;
    return ByteRange{size - std::min(n, size), size - 1, true};
  }
  const std::uint64_t first = saturating_number(a);
  if (first >= size) return std::nullopt;
  const std::uint64_t last = b.empty() ? size - 1 : std::min(saturating_number(b), size - 1);
  if (last < first) return whole;  // "20-10" is not a valid range: ignored
  return ByteRange{first, last, true};
}

AnswerPlan plan_answer(std::string_view method, std::string_view target, std::string_view host,
                       std::string_view range, const ServedVideo& served) {
  // Another name that resolves to this machine (a page of another site) is not served at all.
  if (!host_is_this_server(host, served.port)) return {AnswerKind::Forbidden};
  if (method == "OPTIONS") return {AnswerKind::Preflight};
  const bool get = method == "GET";
  if (!get && method != "HEAD") return {AnswerKind::MethodNotAllowed};
  if (!names_the_video(target, served.token)) return {AnswerKind::NotFound};
  auto r = parse_range(range, served.size);
  if (!r) return {AnswerKind::NotSatisfiable};
  return {AnswerKind::Video, *r, get && served.size > 0};
}

AnswerPlan plan_answer_to_head(std::string_view head, const ServedVideo& served) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxRequestHeadBytes));
  boost::beast::error_code ec;
  (void)parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  // A head cut short (need_more) is as bad as a malformed one.
  if (ec || !parser.is_header_done()) return {AnswerKind::BadRequest};
  // A request that announces a body is not one of ours.
  if (parser.content_length().value_or(0) != 0 || parser.chunked()) return {AnswerKind::BadRequest};
  const auto& req = parser.get();
  // No Host, or two that may disagree: not a request to answer.
  if (req.count(http::field::host) != 1) return {AnswerKind::BadRequest};
  return plan_answer(std::string_view(req.method_string()), std::string_view(req.target()),
                     std::string_view(req[http::field::host]),
                     std::string_view(req[http::field::range]), served);
}

}  // namespace brisko::editor
