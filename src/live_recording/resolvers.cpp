// Turns a room address into the stream addresses of its broadcast. The host picks the platform,
// the path gives the room id, and one HTTP request brings back either an API answer or a page with
// embedded state, from which pure functions pick the addresses. Failures travel as texts in
// Result, and get_live_stream_urls sorts them into codes by searching those texts, so their
// wording is part of the behaviour. The macro must stand before pcre2.h is included, because it
// makes the unsuffixed PCRE2 names mean the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "src/live_recording/resolvers.h"

#include "foundation/text.h"
#include "foundation/utf8.h"

#include <pcre2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "foundation/app_folders.h"
#include "foundation/regular_file.h"
#include "src/live_recording/http.h"

namespace brisko::live_recording {

namespace {

// Every lookup has a time limit, so a platform that never answers cannot hold a task's loop.
constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::string_view kBilibiliUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36";

// The view returned points into `text`, so the caller's string must outlive it; each caller here
// passes its own room_url parameter. An absolute address is needed: "live.bilibili.com/1" has no
// scheme and fails.
Result<boost::urls::url_view> parse_url(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return fail("URL解析失败: " + parsed.error().message());
  return *parsed;
}

// A room id as it may travel in a request: letters, digits and "-._~" stay, every other byte
// is percent-encoded, so a room address cannot add parameters or path pieces of its own.
std::string percent_encoded(std::string_view id) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char is undefined for isalnum and would index before the
  // digit table. As an example, '/' is 0x2F, so c >> 4 gives 2, c & 15 gives 15, and "%2F" is
  // written.
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Stream addresses are fetched by FFmpeg, which also reads files and devices: only web
// addresses are taken.
Status check_stream_addresses(const std::vector<std::string>& urls) {
  for (const auto& u : urls) {
    std::string l = text::lower(u.substr(0, 8));
    if (!l.starts_with("http://") && !l.starts_with("https://")) {
      return fail("流地址不是 http 或 https 地址: " + u);
    }
  }
  return ok();
}

// The answer of Bilibili's play-info API, as far as it is read.
struct UrlInfo {
  // A stream address is put together as host + the codec's base_url + extra, so one codec with two
  // UrlInfo entries yields two addresses.
  std::string host;
  std::string extra;
};
struct Codec {
  std::string base_url;
  std::optional<std::vector<UrlInfo>> url_info;
};
struct Format {
  std::string format_name;
  std::optional<std::vector<Codec>> codec;
};
struct Stream {
  std::optional<std::vector<Format>> format;
};
struct Playurl {
  std::optional<std::vector<Stream>> stream;
};
struct PlayurlInfo {
  std::optional<Playurl> playurl;
};
struct BilibiliData {
  std::optional<PlayurlInfo> playurl_info;
};
// The nested optionals let bilibili_urls_from_answer name the level at which an answer stops.
struct BilibiliApiResponse {
  std::int32_t code = 0;
  std::optional<BilibiliData> data;
};

}  // namespace
}  // namespace brisko::live_recording

namespace bl = brisko::live_recording;
// These specializations stand at global scope because a template of brisko::json cannot be
// specialized from inside brisko::live_recording. They must also come before
// bilibili_urls_from_answer, whose from_text call uses them.
template <>
struct brisko::json::Record<bl::UrlInfo> {
  static constexpr std::string_view expecting = "struct UrlInfo";
  static constexpr auto fields =
      std::make_tuple(field("host", &bl::UrlInfo::host), field("extra", &bl::UrlInfo::extra));
};
template <>
struct brisko::json::Record<bl::Codec> {
  static constexpr std::string_view expecting = "struct Codec";
  static constexpr auto fields = std::make_tuple(field("base_url", &bl::Codec::base_url),
                                                 field("url_info", &bl::Codec::url_info));
};
template <>
struct brisko::json::Record<bl::Format> {
  static constexpr std::string_view expecting = "struct Format";
  static constexpr auto fields = std::make_tuple(field("format_name", &bl::Format::format_name),
                                                 field("codec", &bl::Format::codec));
};
template <>
struct brisko::json::Record<bl::Stream> {
  static constexpr std::string_view expecting = "struct Stream";
  static constexpr auto fields = std::make_tuple(field("format", &bl::Stream::format));
};
template <>
struct brisko::json::Record<bl::Playurl> {
  static constexpr std::string_view expecting = "struct Playurl";
  static constexpr auto fields = std::make_tuple(field("stream", &bl::Playurl::stream));
};
template <>
struct brisko::json::Record<bl::PlayurlInfo> {
  static constexpr std::string_view expecting = "struct PlayurlInfo";
  static constexpr auto fields = std::make_tuple(field("playurl", &bl::PlayurlInfo::playurl));
};
template <>
struct brisko::json::Record<bl::BilibiliData> {
  static constexpr std::string_view expecting = "struct BilibiliData";
  static constexpr auto fields =
      std::make_tuple(field("playurl_info", &bl::BilibiliData::playurl_info));
};
template <>
struct brisko::json::Record<bl::BilibiliApiResponse> {
  static constexpr std::string_view expecting = "struct BilibiliApiResponse";
  static constexpr auto fields = std::make_tuple(field("code", &bl::BilibiliApiResponse::code),
                                                 field("data", &bl::BilibiliApiResponse::data));
};

namespace brisko::live_recording {

// Reads the settings file anew on each call, so an edited file takes effect with the next lookup.
// A file that cannot be read, does not parse or is not a JSON object leaves both defaults in
// place.
PlatformEndpoints platform_endpoints() {
  PlatformEndpoints e;
  auto text = read_regular_file(app_folders::config_folder() / "live_recording.json",
                                file_limits::kSettings);
  if (!text) return e;
  // With exceptions off, bad JSON gives a discarded value, which is_object() then turns away.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return e;
  // Each key is taken on its own: a missing or non-string value keeps that default without
  // affecting the other.
  if (auto it = j.find("bilibiliApiBase"); it != j.end() && it->is_string()) {
    e.bilibili_api_base = it->get<std::string>();
  }
  if (auto it = j.find("kuaishouBase"); it != j.end() && it->is_string()) {
    e.kuaishou_base = it->get<std::string>();
  }
  return e;
}

// An unknown host is a success with an empty platform, not a failure, so that callers can report
// the host themselves.
Result<PlatformChoice> choose_platform(const std::string& room_url) {
  auto url = parse_url(room_url);
  if (!url) return fail(url.error());
  if (!url->has_authority() || url->encoded_host().empty())
    return fail(std::string("无法获取域名"));
  PlatformChoice choice;
  // Host names ignore case, so "LIVE.bilibili.com" must match too. The comparison is exact
  // otherwise: other subdomains are not accepted. A port is not part of encoded_host().
  choice.host = text::lower(std::string(url->encoded_host()));
  if (choice.host == kBilibiliRoomHost) choice.platform = Platform::Bilibili;
  if (choice.host == kKuaishouRoomHost) choice.platform = Platform::Kuaishou;
  return choice;
}

std::string unsupported_platform_text(const std::string& host) {
  return "暂不支持该平台: " + host;
}

Result<std::string> extract_room_id(const std::string& room_url) {
  auto url = parse_url(room_url);
  if (!url) return fail(url.error());
  // path() decodes percent escapes, which is why the id is encoded again before it goes into a
  // request.
  std::string path = std::string(url->path());
  std::size_t begin = path.find_first_not_of('/');
  if (begin == std::string::npos) return fail(std::string("无法从URL中提取房间号"));
  std::size_t end = path.find_last_not_of('/');
  return path.substr(begin, end - begin + 1);
}

// Splits the path at each slash, keeping empty pieces. "/u/abc" becomes "", "u", "abc"; the empty
// first piece comes from the leading slash, so the id is piece 2. Further pieces are ignored:
// "/u/abc/x" also gives "abc".
Result<std::string> extract_kuaishou_room_id(const std::string& room_url) {
  auto url = parse_url(room_url);
  if (!url) return fail(url.error());
  std::string path = std::string(url->path());
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    pieces.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() >= 3 && pieces[1] == "u") return pieces[2];
  return fail(std::string("无法从URL中提取房间号"));
}

// Runs the same choice and extraction as the lookups, so an address that passes here cannot fail
// them later at those steps.
Status check_room_address(const std::string& room_url) {
  auto choice = choose_platform(room_url);
  if (!choice) return fail(choice.error());
  if (!choice->platform) return fail(unsupported_platform_text(choice->host));
  auto room = *choice->platform == Platform::Bilibili ? extract_room_id(room_url)
                                                      : extract_kuaishou_room_id(room_url);
  if (!room) return fail(room.error());
  return ok();
}

namespace {

// Owns the compiled code. Pass it by reference or through its unique_ptr: a copy would free the
// same code twice.
struct Pattern {
  pcre2_code* code = nullptr;
  ~Pattern() {
    if (code != nullptr) pcre2_code_free(code);
  }
};

// `prefix` opens the error text, so the caller decides which pattern the message speaks of.
Result<std::unique_ptr<Pattern>> compile(std::string_view pattern, std::string_view prefix) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto p = std::make_unique<Pattern>();
  // The length is passed explicitly because a string_view need not end in a null byte.
  p->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF,
                          &error, &offset, nullptr);
  if (p->code == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    return fail(std::string(prefix) + reinterpret_cast<const char*>(text));
  }
  return p;
}

// The first match of `p` in `subject` from `start`: the whole match's end and group 1.
struct Match {
  std::size_t end = 0;
  std::string group;
};
// `subject` must be valid UTF-8 and `start` must lie on a character boundary, since PCRE2's own
// check is switched off. parse_initial_state meets this by searching the lossy form and resuming
// at the end of an earlier match.
std::optional<Match> find(const Pattern& p, std::string_view subject, std::size_t start = 0) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(p.code, nullptr), &pcre2_match_data_free);
  int rc = pcre2_match(p.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       PCRE2_NO_UTF_CHECK, data.get(), nullptr);
  // A positive result is the highest group set plus one, so 2 means that group 1 took part. No
  // match and matching errors are negative and look alike to the caller.
  if (rc < 2) return std::nullopt;
  // The vector holds offset pairs: v[0] and v[1] bound the whole match, v[2] and v[3] bound group
  // 1.
  PCRE2_SIZE* v = pcre2_get_ovector_pointer(data.get());
  return Match{v[1], std::string(subject.substr(v[2], v[3] - v[2]))};
}

// Resumes behind the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, or the loop would never end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

// Goes through the script blocks in page order and returns the first state that parses, as it
// stands or after repair. Blocks that do not name the state are skipped before the costlier
// patterns run.
Result<nlohmann::json> parse_initial_state(const std::string& page_text) {
  // The page may hold bytes that are not UTF-8; the patterns run on its lossy UTF-8 form.
  const std::string page = utf8::lossy(page_text);
  auto script = compile(R"(<script\b[^>]*>([\s\S]*?)</script>)", "正则表达式创建失败: ");
  if (!script) return fail(script.error());
  // Tried in order, from strict to loose: an object closed by "};", one followed by other window
  // code, one without "window." before the name, and one with other text before the equals sign.
  // The captures are lazy, so a "};" inside a string cuts the object short; that text does not
  // parse, and the next pattern gets its turn.
  static constexpr std::string_view kStatePatterns[] = {
      R"(window\.__INITIAL_STATE__\s*=\s*(\{[\s\S]*?\});)",
      R"(window\.__INITIAL_STATE__\s*=\s*(\{[\s\S]*?\})\s*(?:window\.|</script>))",
      R"(__INITIAL_STATE__\s*=\s*(\{[\s\S]*?\});)",
      R"(__INITIAL_STATE__[^=]*=\s*(\{[\s\S]*?\})\s*[;\n])",
  };
  std::size_t from = 0;
  while (auto m = find(**script, page, from)) {
    from = m->end;
    const std::string& content = m->group;
    if (content.find("window.__INITIAL_STATE__") == std::string::npos) continue;
    for (auto text : kStatePatterns) {
      auto state = compile(text, "状态正则表达式创建失败: ");
      if (!state) return fail(state.error());
      auto found = find(**state, content);
      if (!found) continue;
      auto value = nlohmann::json::parse(found->group, nullptr, false);
      if (!value.is_discarded()) return value;
      // A JavaScript object may hold `undefined`, which JSON lacks: {"a":undefined} becomes
      // {"a":null}. The replacement works on plain text and could also alter string values, so it
      // runs only after the untouched text has failed to parse.
      std::string repaired = found->group;
      replace_all(repaired, ":undefined", ":null");
      replace_all(repaired, ": undefined", ": null");
      replace_all(repaired, ",undefined", ",null");
      replace_all(repaired, ", undefined", ", null");
      value = nlohmann::json::parse(repaired, nullptr, false);
      if (!value.is_discarded()) return value;
    }
  }
  // Also reached when a state was found but no capture of it could be parsed.
  return fail(std::string("未找到 window.__INITIAL_STATE__"));
}

// Checks the answer level by level, then collects an address for each host of each codec in the
// "ts" formats, in the order of the answer. Other formats are passed over, so an answer without
// "ts" ends in the "未开播" text below.
Result<std::vector<std::string>> bilibili_urls_from_answer(const std::string& body) {
  auto answer = json::from_text<BilibiliApiResponse>(body);
  if (!answer) return fail("解析响应失败: " + answer.error());
  if (answer->code != 0) return fail("API返回错误: code=" + std::to_string(answer->code));
  if (!answer->data) return fail(std::string("API返回数据为空"));
  if (!answer->data->playurl_info) return fail(std::string("playurl_info为空"));
  if (!answer->data->playurl_info->playurl) return fail(std::string("playurl为空"));
  const auto& streams = answer->data->playurl_info->playurl->stream;
  if (!streams) return fail(std::string("stream为空"));
  std::vector<std::string> urls;
  for (const auto& stream : *streams) {
    if (!stream.format) continue;
    for (const auto& format : *stream.format) {
      if (format.format_name != "ts" || !format.codec) continue;
      for (const auto& codec : *format.codec) {
        if (!codec.url_info) continue;
        for (const auto& info : *codec.url_info)
          urls.push_back(info.host + codec.base_url + info.extra);
      }
    }
  }
  if (urls.empty()) return fail(std::string("未找到可用的直播流地址（可能未开播）"));
  return urls;
}

namespace {

// Gives a pointer into `v`, valid only as long as `v` is. A non-object and a missing key both give
// nullptr, but a key whose value is null gives a pointer to that null.
const nlohmann::json* key_of(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

// Walks liveroom, playList, liveStream, playUrls, adaptationSet and representation, then keeps the
// addresses of the highest bitrate. playList and playUrls come in several shapes, which are
// brought to one before the walk goes on.
Result<std::vector<std::string>> kuaishou_urls_from_state(const nlohmann::json& state) {
  const auto* liveroom = key_of(state, "liveroom");
  if (liveroom == nullptr) return fail(std::string("未找到 liveroom 字段"));
  const auto* play_list = key_of(*liveroom, "playList");
  if (play_list == nullptr) return fail(std::string("未找到 playList 字段"));
  const nlohmann::json* list = nullptr;
  if (play_list->is_array()) {
    list = play_list;
  } else if (play_list->is_object()) {
    if (play_list->empty()) return fail(std::string("playList 对象为空"));
    // nlohmann::json sorts object keys by default, so "first" means the smallest key, not the
    // first one on the page: with keys "1" and "0", the list under "0" is used.
    const auto& first = play_list->begin().value();
    if (!first.is_array()) return fail(std::string("playList 格式不支持"));
    list = &first;
  } else {
    return fail(std::string("playList 格式不支持（可能未开播）"));
  }
  // Must precede the [0] below, because indexing an empty const array is undefined.
  if (list->empty()) return fail(std::string("播放列表为空（可能未开播）"));
  const auto* live_stream = key_of((*list)[0], "liveStream");
  if (live_stream == nullptr) return fail(std::string("未找到 liveStream 字段（可能未开播）"));
  const auto* play_urls = key_of(*live_stream, "playUrls");
  if (play_urls == nullptr) return fail(std::string("未找到 playUrls 字段（可能未开播）"));
  const nlohmann::json* adaptation = nullptr;
  // The key exists but holds null, which key_of does not report as missing; it is read as not
  // broadcasting.
  if (play_urls->is_null()) return fail(std::string("主播未开播"));
  if (play_urls->is_array()) {
    if (play_urls->empty()) return fail(std::string("播放地址列表为空（可能未开播）"));
    adaptation = key_of((*play_urls)[0], "adaptationSet");
  } else if (play_urls->is_object()) {
    // The set may sit directly in playUrls or one level down, as in {"x":{"adaptationSet":{}}},
    // where the member with the smallest key is used.
    adaptation = key_of(*play_urls, "adaptationSet");
    if (adaptation == nullptr) {
      if (play_urls->empty()) return fail(std::string("playUrls 对象为空"));
      adaptation = key_of(play_urls->begin().value(), "adaptationSet");
    }
  } else {
    return fail(std::string("playUrls 格式不支持"));
  }
  if (adaptation == nullptr) return fail(std::string("未找到 adaptationSet 字段"));
  const auto* representation = key_of(*adaptation, "representation");
  if (representation == nullptr) return fail(std::string("未找到 representation 字段"));
  if (!representation->is_array()) return fail(std::string("representation 不是数组格式"));
  if (representation->empty()) return fail(std::string("未找到可用的直播流（可能未开播）"));
  // Starts below 0 so that an element without a bitrate, counted as 0, can still be chosen.
  std::int64_t best = -1;
  std::vector<std::string> chosen;
  for (const auto& element : *representation) {
    std::int64_t bitrate = 0;
    if (const auto* b = key_of(element, "bitrate")) {
      // An unsigned value above INT64_MAX would not fit the signed comparison, so it counts as 0,
      // as do fractions and non-numbers.
      if (b->is_number_integer() &&
          (b->is_number_unsigned() ? b->get<std::uint64_t>() <= INT64_MAX : true)) {
        bitrate = b->is_number_unsigned() ? static_cast<std::int64_t>(b->get<std::uint64_t>())
                                          : b->get<std::int64_t>();
      }
    }
    const auto* url = key_of(element, "url");
    // One element without a text url fails the whole lookup, even if others have been collected.
    if (url == nullptr || !url->is_string()) return fail(std::string("未找到 url 字段"));
    // A higher bitrate discards what was gathered, and an equal one joins it. Bitrates 1000, 2000,
    // 2000 for a, b, c leave first {a}, then {b}, then {b, c}.
    if (bitrate > best) {
      chosen.clear();
      chosen.push_back(url->get<std::string>());
      best = bitrate;
    } else if (bitrate == best) {
      chosen.push_back(url->get<std::string>());
    }
  }
  if (chosen.empty()) return fail(std::string("未找到可用的直播流地址（可能未开播）"));
  return chosen;
}

// Parameters are taken by value so that they live in the coroutine across its suspension. This
// lookup uses neither cookie nor proxy.
runtime::awaitable<Result<std::vector<std::string>>> fetch_bilibili_stream_urls(
    std::string room_url, std::optional<std::string> /*cookie*/,
    std::optional<std::string> /*proxy*/) {
  auto room = extract_room_id(room_url);
  if (!room) co_return fail(room.error());
  HttpGet get;
  get.url = platform_endpoints().bilibili_api_base +
            "/xlive/web-room/v2/index/getRoomPlayInfo?room_id=" + percent_encoded(*room) +
            "&protocol=0,1&format=0,1,2&codec=0,1&ptype=8";
  get.headers = {"User-Agent: " + std::string(kBilibiliUserAgent)};
  get.timeout = kRequestTimeout;
  // A named job capturing by reference: g++ 12 mishandles lambda temporaries in co_await.
  auto job = [&get] { return http_get(get); };
  // `get` and `job` stay in the coroutine frame until the answer is back, which the capture by
  // reference relies on. The HTTP status is not looked at: the body alone decides.
  Result<HttpAnswer> answer = co_await runtime::run_blocking(job);
  if (!answer) co_return fail("请求失败: " + answer.error());
  auto urls = bilibili_urls_from_answer(answer->body);
  if (!urls) co_return urls;
  // The addresses come from the remote answer, so they are checked before they are handed on.
  if (auto checked = check_stream_addresses(*urls); !checked) co_return fail(checked.error());
  co_return urls;
}

runtime::awaitable<Result<std::vector<std::string>>> fetch_kuaishou_stream_urls(
    std::string room_url, std::optional<std::string> cookie, std::optional<std::string> /*proxy*/) {
  auto room = extract_kuaishou_room_id(room_url);
  if (!room) co_return fail(room.error());
  HttpGet get;
  get.url = platform_endpoints().kuaishou_base + "/u/" + percent_encoded(*room);
  // Names the real host even when kuaishou_base points to another server, such as a local mirror.
  get.headers = {"host: " + std::string(kKuaishouRoomHost)};
  if (cookie && !cookie->empty()) get.headers.push_back("cookie: " + *cookie);
  get.timeout = kRequestTimeout;
  auto job = [&get] { return http_get(get); };
  Result<HttpAnswer> answer = co_await runtime::run_blocking(job);
  // The rate limit is the platform's answer 501; a request that got no answer is a transport
  // failure whatever digits its text holds (a port, an address).
  if (!answer) co_return fail("请求失败: " + answer.error());
  if (answer->status == 501) co_return fail(std::string("请求过快，请稍后重试"));
  // Pages are read as UTF-8; bytes that are not are replaced.
  std::string body = utf8::lossy(answer->body);
  // The rate limit may also come as a page that carries this text, under another status. Both
  // cases give the same error, so callers see one kind.
  if (body.find("请求过快，请稍后重试") != std::string::npos)
    co_return fail(std::string("请求过快，请稍后重试"));
  auto state = parse_initial_state(body);
  if (!state) co_return fail(state.error());
  auto urls = kuaishou_urls_from_state(*state);
  if (!urls) co_return urls;
  if (auto checked = check_stream_addresses(*urls); !checked) co_return fail(checked.error());
  co_return urls;
}

runtime::awaitable<Result<std::vector<std::string>>> resolve_stream_urls(
    std::string room_url, std::optional<std::string> cookie, std::optional<std::string> proxy) {
  auto choice = choose_platform(room_url);
  if (!choice) co_return fail(choice.error());
  if (!choice->platform) co_return fail(unsupported_platform_text(choice->host));
  // Only a starting value, as a Result needs one; both branches overwrite it.
  Result<std::vector<std::string>> urls = fail(std::string());
  // The else branch stands for Kuaishou, here and in check_room_address. A third platform needs
  // its own branch in both.
  if (*choice->platform == Platform::Bilibili) {
    urls = co_await fetch_bilibili_stream_urls(room_url, cookie, proxy);
  } else {
    urls = co_await fetch_kuaishou_stream_urls(room_url, cookie, proxy);
  }
  co_return urls;
}

runtime::awaitable<Result<LiveStreamUrlsResult>> get_live_stream_urls(
    std::string room_url, std::optional<std::string> cookie, std::optional<std::string> proxy) {
  auto choice = choose_platform(room_url);
  if (!choice) co_return fail(choice.error());
  LiveStreamUrlsResult result;
  // Decided before resolve_stream_urls, which would report the unsupported host as a plain error
  // text and so lead to code 1004 instead of 1002.
  if (!choice->platform) {
    result.code = 1002;
    result.message = unsupported_platform_text(choice->host);
    co_return result;
  }
  Result<std::vector<std::string>> urls = co_await resolve_stream_urls(room_url, cookie, proxy);
  if (urls) {
    result.code = 0;
    result.live_urls = std::move(*urls);
  } else {
    // The wording decides the code: "主播未开播" gives 1001, "请求失败: ..." gives 1004. Changing an error
    // text above can therefore change the code a page receives.
    result.code = urls.error().find("未开播") != std::string::npos ? 1001 : 1004;
    result.message = urls.error();
  }
  co_return result;
}

}  // namespace brisko::live_recording
