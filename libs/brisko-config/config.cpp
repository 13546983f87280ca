#include "libs/brisko-config/config.h"

#include "foundation/utf8.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

namespace brisko::config {

namespace {

Result<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home);
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return fail(std::string("读取配置文件失败: 找不到用户主目录"));
}

std::string where(const toml::source_region& r) {
  return "line " + std::to_string(r.begin.line) + " column " + std::to_string(r.begin.column);
}

Result<std::string> text_key(const toml::table& entry, const char* key, std::size_t index) {
  const toml::node* node = entry.get(key);
  if (node == nullptr) {
    return fail("missing field `" + std::string(key) + "` in software[" + std::to_string(index) +
                "] at " + where(entry.source()));
  }
  if (const auto* s = node->as_string()) return s->get();
  return fail("invalid type: expected a string for key `" + std::string(key) + "` in software[" +
              std::to_string(index) + "] at " + where(node->source()));
}

Result<BriskoConfig> parse(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(std::string(e.description()) + " at " + where(e.source()));
  }
  const toml::node* software = root.get("software");
  if (software == nullptr) return fail(std::string("missing field `software`"));
  const toml::array* list = software->as_array();
  if (list == nullptr)
    return fail("invalid type: expected an array for key `software` at " +
                where(software->source()));
  BriskoConfig config;
  for (std::size_t i = 0; i < list->size(); ++i) {
    const toml::table* entry = (*list)[i].as_table();
    if (entry == nullptr)
      return fail("invalid type: expected a table in software[" + std::to_string(i) + "]");
    Software s;
    auto name = text_key(*entry, "name", i);
    if (!name) return fail(name.error());
    auto product = text_key(*entry, "product_id", i);
    if (!product) return fail(product.error());
    auto distributor = text_key(*entry, "distributor_id", i);
    if (!distributor) return fail(distributor.error());
    s.name = *name;
    s.product_id = *product;
    s.distributor_id = *distributor;
    config.software.push_back(std::move(s));
  }
  return config;
}

}  // namespace

Result<std::optional<BriskoConfig>> load_config(const std::optional<std::string>& path) {
  std::string file;
  if (path) {
    file = *path;
  } else {
    auto home = home_folder();
    if (!home) return fail(home.error());
    file = *home + "/.brisko/config.toml";
  }
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return std::optional<BriskoConfig>();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    int err = errno;
    return fail("读取配置文件失败: " + std::string(std::strerror(err)) + " (os error " +
                std::to_string(err) + ")");
  }
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad() || S_ISDIR(st.st_mode)) {
    return fail("读取配置文件失败: " + std::string(std::strerror(EISDIR)) + " (os error " +
                std::to_string(EISDIR) + ")");
  }
  std::string text = all.str();
  if (!utf8::is_valid(text))
    return fail(std::string("读取配置文件失败: stream did not contain valid UTF-8"));
  auto config = parse(text);
  if (!config) return fail("解析配置文件失败: " + config.error());
  return std::optional<BriskoConfig>(std::move(*config));
}

Result<std::optional<Software>> get_product_config(const std::string& product_id,
                                                   const std::optional<std::string>& path) {
  auto config = load_config(path);
  if (!config) return fail(config.error());
  if (!*config) return std::optional<Software>();
  for (const auto& s : (*config)->software) {
    if (s.product_id == product_id) return std::optional<Software>(s);
  }
  return std::optional<Software>();
}

void register_config_commands(ipc::CommandTable& t) {
  using namespace brisko::ipc;
  t.add_sync("load_config", &load_config, OptionalJson<json::FilePath>{"path"});
  t.add_sync("get_product_config", &get_product_config, Json<std::string>{"productId"},
             OptionalJson<json::FilePath>{"path"});
}

}  // namespace brisko::config
