#include "src/live_recording/manager.h"

#include "foundation/utf8.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "foundation/regular_file.h"

namespace brisko::live_recording {

namespace fs = std::filesystem;

std::string not_found_text(const std::string& id) {
  return "任务不存在: " + id;
}

Status LiveRecordingManager::update_status(const std::string& id, LiveRecordingStatus status) {
  std::unique_lock lock(tasks_lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return fail(not_found_text(id));
  it->second.status = status;
  return ok();
}

Status LiveRecordingManager::set_error(const std::string& id, const std::string& message) {
  std::unique_lock lock(tasks_lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return fail(not_found_text(id));
  it->second.status = LiveRecordingStatus::Error;
  it->second.error_message = message;
  return ok();
}

Status LiveRecordingManager::update_progress(const std::string& id, std::uint64_t seconds,
                                             const std::string& size) {
  std::unique_lock lock(tasks_lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return fail(not_found_text(id));
  it->second.recording_time = seconds;
  it->second.file_size = size;
  return ok();
}

std::optional<LiveRecordingTaskInfo> LiveRecordingManager::get(const std::string& id) const {
  std::shared_lock lock(tasks_lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

std::vector<LiveRecordingTaskInfo> LiveRecordingManager::collect() const {
  std::shared_lock lock(tasks_lock_);
  std::vector<LiveRecordingTaskInfo> list;
  list.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) list.push_back(task);
  return list;
}

std::optional<LiveRecordingTaskInfo> LiveRecordingManager::put(LiveRecordingTaskInfo task) {
  std::unique_lock lock(tasks_lock_);
  std::string key = task.id;
  auto it = tasks_.find(key);
  std::optional<LiveRecordingTaskInfo> old;
  if (it != tasks_.end()) {
    old = std::move(it->second);
    it->second = std::move(task);
  } else {
    tasks_.emplace(std::move(key), std::move(task));
  }
  return old;
}

std::optional<LiveRecordingTaskInfo> LiveRecordingManager::take(const std::string& id) {
  std::unique_lock lock(tasks_lock_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  LiveRecordingTaskInfo task = std::move(it->second);
  tasks_.erase(it);
  return task;
}

Status LiveRecordingManager::add_and_save(LiveRecordingTaskInfo task) {
  const std::string id = task.id;
  std::optional<LiveRecordingTaskInfo> old = put(std::move(task));
  Status saved = save();
  if (!saved) {
    if (old) {
      put(std::move(*old));
    } else {
      take(id);
    }
  }
  return saved;
}

Status LiveRecordingManager::remove_and_save(const std::string& id) {
  std::optional<LiveRecordingTaskInfo> old = take(id);
  if (!old) return fail(not_found_text(id));
  Status saved = save();
  if (!saved) put(std::move(*old));
  return saved;
}

Status LiveRecordingManager::save() {
  if (!tasks_file_) return ok();
  if (save_refused_) return fail("写入任务文件失败: " + *save_refused_);
  std::vector<LiveRecordingTaskInfo> list = collect();
  std::string text = json::to_pretty(list);
  fs::path parent = tasks_file_->parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("创建目录失败: " + ec.message());
  }
  // The cookie and proxy of a task are secrets: the file is readable by its owner only.
  auto written = write_file_atomic(*tasks_file_, text, FileAccess::OwnerOnly);
  if (!written) return fail("写入任务文件失败: " + written.error());
  return ok();
}

namespace {

// The top-level elements of a JSON array, each as its own text, as far as the text goes: a
// file cut off in a record still gives the records before it.
std::vector<std::string_view> array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || text[i] != '[') return out;
  ++i;
  std::size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) {  // the array's own end
        out.push_back(text.substr(start, i - start));
        return out;
      }
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(text.substr(start));  // cut off: what it holds is tried too
  return out;
}

// The records of a file that did not read whole, one by one: those that read. Bytes that are
// not UTF-8 are replaced first, so one stray byte costs at most its own text.
std::vector<LiveRecordingTaskInfo> readable_records(const std::string& raw) {
  const std::string text = utf8::lossy(raw);
  std::vector<LiveRecordingTaskInfo> out;
  std::size_t index = 0;
  for (std::string_view element : array_elements(text)) {
    ++index;
    if (element.find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
    auto record = json::from_text<LiveRecordingTaskInfo>(element);
    if (record) {
      out.push_back(std::move(*record));
    } else {
      log::warn(kManagerTarget, "⚠️ 跳过无法读取的直播录制任务 (第 {} 项): {}",
                index, record.error());
    }
  }
  return out;
}

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

void LiveRecordingManager::load(const fs::path& path) {
  tasks_file_ = path;
  save_refused_.reset();
  // Moves a file that does not read out of the way of the next save; false when it stays.
  auto move_aside = [&]() {
    fs::path aside = path;
    aside += ".bad-" + std::to_string(now_ms());
    std::error_code ec;
    fs::rename(path, aside, ec);
    if (ec) {
      log::error(kManagerTarget, "❌ 无法移走无法加载的任务文件 {}: {}，本次运行不再写入任务文件",
                 path.string(), ec.message());
      save_refused_ =
          "无法加载的任务文件 " + utf8::lossy(path.string()) + " 未能移走 (" + ec.message() + ")";
      return false;
    }
    log::warn(kManagerTarget, "⚠️ 无法加载的任务文件已保留为 {}", aside.string());
    return true;
  };
  auto outcome = [&]() -> Status {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return ok();
    auto text = read_regular_file(path, file_limits::kTaskList);
    if (!text) {
      // What could not be read (no regular file, no right to it, a failing disk) is neither
      // moved nor replaced.
      save_refused_ = "任务文件无法读取 (" + text.error() + ")";
      return fail("读取任务文件失败: " + text.error());
    }
    Result<std::vector<LiveRecordingTaskInfo>> list =
        fail(std::string("读取任务文件失败: stream did not contain valid UTF-8"));
    if (utf8::is_valid(*text)) {
      list = json::from_text<std::vector<LiveRecordingTaskInfo>>(*text);
      if (!list) list = fail("解析任务文件失败: " + list.error());
    }
    bool write_back = false;
    if (!list) {
      log::warn(kManagerTarget, "⚠️ 加载直播录制任务失败: {}", list.error());
      if (!move_aside()) return fail(list.error());
      list = readable_records(*text);
      // The records that read are written back at once, under the file's own name.
      write_back = !list->empty();
    }
    std::size_t count = 0;
    {
      std::unique_lock lock(tasks_lock_);
      for (auto& task : *list) {
        task.status = LiveRecordingStatus::NotStarted;
        task.recording_time.reset();
        task.file_size.reset();
        task.error_message.reset();
        std::string key = task.id;
        tasks_.insert_or_assign(std::move(key), std::move(task));
      }
      count = tasks_.size();
    }
    log::debug(kManagerTarget, "✅ 从磁盘加载了 {} 个直播录制任务", count);
    if (write_back) {
      if (auto saved = save(); !saved) return saved;
    }
    return ok();
  }();
  if (outcome) {
    log::debug(kManagerTarget, "✅ 直播录制任务已从磁盘加载");
  } else {
    log::warn(kManagerTarget, "⚠️ 加载直播录制任务失败: {}", outcome.error());
  }
}

LiveRecordingManager& live_recording_manager() {
  static LiveRecordingManager manager;
  return manager;
}

}  // namespace brisko::live_recording
