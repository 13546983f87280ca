#include "libs/brisko-config/config.h"

#include "foundation/regular_file.h"
#include "foundation/utf8.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// toml++ builds nested tables by recursion, so a long dotted key (a.b.c...) or deep brackets
// overflow the stack. A product list is a flat array of small tables: anything nested past this
// is refused before parsing.
constexpr std::size_t kMaxNesting = 64;

// The line where `t` first nests deeper than kMaxNesting, or none. The depth counted is the
// parts of the current [table] header, the dotted parts of the keys of one statement and its
// open brackets, without parsing (strings and comments skipped): an upper bound of what the
// parser builds.
std::optional<std::size_t> line_nested_too_deep(std::string_view t) {
  std::size_t header = 0;     // parts of the current table header
  std::size_t statement = 0;  // dotted key parts met in the current statement
  std::vector<char> open;     // brackets open in the current statement's value
  bool in_key = true;         // where a key can stand: a line's start, in { } before '='
  bool in_header = false;
  std::size_t line = 1;
  auto too_deep = [&] { return header + statement + 1 + open.size() > kMaxNesting; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '#') {
      while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
    } else if (c == '"' || c == '\'') {
      const bool triple = t.substr(i, 3) == std::string(3, c);
      const std::string_view end = triple ? t.substr(i, 3) : t.substr(i, 1);
      std::size_t j = i + end.size();
      while (j < t.size() && t.substr(j, end.size()) != end) {
        if (c == '"' && t[j] == '\\') ++j;  // an escape in a basic string
        if (j < t.size() && t[j] == '\n') ++line;
        ++j;
      }
      i = std::min(t.size(), j + end.size()) - 1;
    } else if (c == '\n') {
      ++line;
      if (open.empty() && !in_header) {
        statement = 0;
        in_key = true;
      }
    } else if (in_header) {
      if (c == '.') ++header;
      if (c == ']') in_header = false;
      if (too_deep()) return line;
    } else if (c == '[' && in_key && open.empty() && statement == 0) {
      in_header = true;
      header = 1;
      if (i + 1 < t.size() && t[i + 1] == '[') ++i;
    } else if (c == '.' && in_key) {
      ++statement;
      if (too_deep()) return line;
    } else if (c == '=') {
      in_key = false;
    } else if (c == '[' || c == '{') {
      open.push_back(c);
      in_key = c == '{';
      if (too_deep()) return line;
    } else if (c == ']' || c == '}') {
      if (!open.empty()) open.pop_back();
      in_key = false;
    } else if (c == ',') {
      in_key = !open.empty() && open.back() == '{';
    }
  }
  return std::nullopt;
}

}  // namespace

Result<BriskoConfig> parse_config(std::string_view text) {
  if (auto line = line_nested_too_deep(text)) {
    return fail("keys or tables nested deeper than " + std::to_string(kMaxNesting) +
                " levels at line " + std::to_string(*line));
  }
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
  auto text = read_regular_file(file, file_limits::kSettings);
  if (!text) return fail("读取配置文件失败: " + text.error());
  if (!utf8::is_valid(*text))
    return fail(std::string("读取配置文件失败: stream did not contain valid UTF-8"));
  auto config = parse_config(*text);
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
