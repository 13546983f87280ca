#include "src/live_recording/manager.h"

#include "foundation/utf8.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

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

Status LiveRecordingManager::save() {
  if (!tasks_file_) return ok();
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

Result<std::string> read_whole_file(const fs::path& path) {
  return read_regular_file(path, file_limits::kTaskList);
}

}  // namespace

void LiveRecordingManager::load(const fs::path& path) {
  tasks_file_ = path;
  auto outcome = [&]() -> Status {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) return ok();
    auto text = read_whole_file(path);
    if (!text) return fail("读取任务文件失败: " + text.error());
    if (!utf8::is_valid(*text)) return fail("读取任务文件失败: stream did not contain valid UTF-8");
    auto list = json::from_text<std::vector<LiveRecordingTaskInfo>>(*text);
    if (!list) return fail("解析任务文件失败: " + list.error());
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
