// From a live room's address to the stream addresses of its running broadcast: Bilibili through
// its room play-info API, Kuaishou through the page state embedded in the room's page.
//
// Every error text that means "the room is not broadcasting" contains "未开播".
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "foundation/result.h"
#include "foundation/runtime.h"
#include "src/live_recording/records.h"

namespace brisko::live_recording {

// The live-room hosts the platform choice knows.
inline constexpr std::string_view kBilibiliRoomHost = "live.bilibili.com";
inline constexpr std::string_view kKuaishouRoomHost = "live.kuaishou.com";

// Where the lookups send their requests. The defaults are the platforms' own servers; the
// settings file `live_recording.json` in the configuration folder may name others (keys
// "bilibiliApiBase", "kuaishouBase", e.g. "http://127.0.0.1:8080"), as tests and mirrors do.
struct PlatformEndpoints {
  std::string bilibili_api_base = "https://api.live.bilibili.com";
  std::string kuaishou_base = "https://live.kuaishou.com";
};
PlatformEndpoints platform_endpoints();

enum class Platform { Bilibili, Kuaishou };

struct PlatformChoice {
  std::optional<Platform> platform;  // none: host of no supported platform
  std::string host;
};
// Fails with "URL解析失败: ..." or "无法获取域名".
Result<PlatformChoice> choose_platform(const std::string& room_url);
std::string unsupported_platform_text(const std::string& host);

Result<std::string> extract_room_id(const std::string& room_url);
// Without touching the network: the address names a room of a supported platform. Fails with
// the lookup's own texts ("URL解析失败: ...", "无法获取域名", "暂不支持该平台: <host>",
// "无法从URL中提取房间号"), which no waiting and retrying can change.
Status check_room_address(const std::string& room_url);
Result<std::string> extract_kuaishou_room_id(const std::string& room_url);
Result<nlohmann::json> parse_initial_state(const std::string& page);

// The parts of the lookups that do not touch the network, for the resolvers and their tests.
Result<std::vector<std::string>> bilibili_urls_from_answer(const std::string& body);
Result<std::vector<std::string>> kuaishou_urls_from_state(const nlohmann::json& state);

runtime::awaitable<Result<std::vector<std::string>>> fetch_bilibili_stream_urls(
    std::string room_url, std::optional<std::string> cookie, std::optional<std::string> proxy);
runtime::awaitable<Result<std::vector<std::string>>> fetch_kuaishou_stream_urls(
    std::string room_url, std::optional<std::string> cookie, std::optional<std::string> proxy);

// The platform choice and the chosen lookup, as the monitor loop makes them.
runtime::awaitable<Result<std::vector<std::string>>> resolve_stream_urls(
    std::string room_url, std::optional<std::string> cookie, std::optional<std::string> proxy);

// The command's answer: fails only when the address does not parse or has no host.
runtime::awaitable<Result<LiveStreamUrlsResult>> get_live_stream_urls(
    std::string room_url, std::optional<std::string> cookie, std::optional<std::string> proxy);

}  // namespace brisko::live_recording
