// The seven scheduler commands. Each body holds the manager's mutex for its whole run (the
// file write and the loop start included) and answers once; the router runs them on the
// blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "foundation/ipc/command_table.h"
#include "foundation/result.h"
#include "src/scheduler/manager.h"
#include "src/scheduler/types.h"

namespace brisko::scheduler {

void register_scheduler_commands(brisko::ipc::CommandTable& t);

// "定时任务系统未初始化" before the start-up load; "请检查开始时间是否大于当前时间" for a schedule
// without a next run (`Once` excepted).
Status add_task(SchedulerManager& manager, TaskConfig config);
// "任务不存在: " + id for an unknown id (remove stops a loop of that id all the same).
Status remove_task(SchedulerManager& manager, const std::string& task_id);
Status pause_task(SchedulerManager& manager, const std::string& task_id);
Status resume_task(SchedulerManager& manager, const std::string& task_id);
std::optional<TaskInfo> get_task(SchedulerManager& manager, const std::string& task_id);
std::vector<TaskInfo> get_all_tasks(SchedulerManager& manager);
void clear_all_tasks(SchedulerManager& manager);

}  // namespace brisko::scheduler
