/*
 * Checks system_name against a table of os-release texts with the exact line expected from each,
 * then once against the host's own files and kernel. The table drives the two-argument overload,
 * so its results do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/os_info/os_info.h"
#include "tests/support/services.h"

namespace brisko::platform::os_info {
namespace {

struct Case {
  const char* what;
  const char* os_release;  // nullptr: no file
  const char* kernel;
  const char* expected;
};

// An empty and a missing file both give "Linux, Linux 6.1": the first "Linux" is the fallback
// name, the second belongs to the kernel part.
TEST(SystemName, NamesTheDistributionAndTheKernel) {
  const Case cases[] = {
      {"pretty name", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64"},
      {"single quotes and escapes", "PRETTY_NAME='Arch Linux'\n# PRETTY_NAME=\"not this\"\n",
       "6.7.1", "Arch Linux, Linux 6.7.1"},
      {"shell escapes in double quotes", "PRETTY_NAME=\"My \\\"Own\\\" \\\\ OS\"\n", "5.10",
       "My \"Own\" \\ OS, Linux 5.10"},
      {"unquoted", "PRETTY_NAME=Alpine\n", "6.6", "Alpine, Linux 6.6"},
      {"name and version without a pretty name", "NAME=Fedora\nVERSION=\"39 (Workstation)\"\n",
       "6.5", "Fedora 39 (Workstation), Linux 6.5"},
      {"empty file", "", "6.1", "Linux, Linux 6.1"},
      {"no file", nullptr, "6.1", "Linux, Linux 6.1"},
      {"no kernel release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "",
       "Debian GNU/Linux 12 (bookworm)"},
  };
  for (const Case& c : cases) {
    // A new folder for each row, so the nullptr row cannot find a file left by the row before.
    testing::TempDir dir;
    const auto file = dir / "os-release";
    if (c.os_release != nullptr) std::ofstream(file) << c.os_release;
    EXPECT_EQ(system_name(file, c.kernel), c.expected) << c.what;
  }
}

TEST(SystemName, ThisMachineIsNamedAsLinux) {
  // The host's distribution is unknown here, so only the joint put before a non-empty kernel
  // release is checked.
  const std::string name = system_name();
  EXPECT_NE(name.find(", Linux "), std::string::npos) << name;
  EXPECT_EQ(name.find("Windows"), std::string::npos) << name;
}

}  // namespace
}  // namespace brisko::platform::os_info
