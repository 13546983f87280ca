// The product configuration: a small TOML file in the user's home folder
// (~/.brisko/config.toml) listing software products with their distributor. Only read, afresh
// on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ipc/command_table.h"
#include "foundation/json_record.h"
#include "foundation/result.h"

namespace brisko::config {

struct Software {
  std::string name;
  std::string product_id;
  std::string distributor_id;
};

struct BriskoConfig {
  std::vector<Software> software;
};

// The configuration in TOML text. Deeper nesting than a product list needs is refused before
// the text is parsed.
Result<BriskoConfig> parse_config(std::string_view text);
// None when the file does not exist; an error text when it cannot be read or parsed.
Result<std::optional<BriskoConfig>> load_config(const std::optional<std::string>& path);
// The first product whose id equals `product_id` byte for byte, or none.
Result<std::optional<Software>> get_product_config(const std::string& product_id,
                                                   const std::optional<std::string>& path);

void register_config_commands(ipc::CommandTable& table);

}  // namespace brisko::config

template <>
struct brisko::json::Record<brisko::config::Software> {
  using T = brisko::config::Software;
  static constexpr std::string_view expecting = "struct Software";
  static constexpr auto fields =
      std::make_tuple(field("name", &T::name), field("product_id", &T::product_id),
                      field("distributor_id", &T::distributor_id));
};
template <>
struct brisko::json::Record<brisko::config::BriskoConfig> {
  using T = brisko::config::BriskoConfig;
  static constexpr std::string_view expecting = "struct BriskoConfig";
  static constexpr auto fields = std::make_tuple(field("software", &T::software));
};
