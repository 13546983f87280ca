// Process entry of brisko_ravo.
#include "src/utils/app_folders.h"
#include "src/utils/log.h"

int main() {
  brisko::log::Config config;
  config.folder = brisko::app_folders::log_folder();
  brisko::log::configure(config);
  brisko::log::info("recorder_lib", "✅ brisko_ravo 启动");
  return 0;
}
