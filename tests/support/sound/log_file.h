// The log records a test process writes while a LogFile lives, read back from a log file in a
// folder of its own (the records still go to the standard output as well).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/services.h"

namespace brisko::testing {

class LogFile {
 public:
  LogFile();
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string text() const;
  // How often `needle` occurs in the records.
  std::size_t count(std::string_view needle) const;
  // Whole records "[LEVEL][target] message", in this order (others may lie between).
  bool has_in_order(std::string_view level, std::string_view target,
                    const std::vector<std::string>& messages) const;

 private:
  TempDir dir_;
};

}  // namespace brisko::testing
