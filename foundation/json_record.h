// Records as JSON: every structured value that crosses to the pages (command arguments,
// command results, event payloads) and the task files is read and written here, from one
// declaration per record. Reading errors are the texts the page sees, word for word.
//
// Declaring a record (fields in order; the key is the JSON text of the field):
//
//   template <> struct brisko::json::Record<Bounds> {
//     static constexpr std::string_view expecting = "struct Bounds";
//     static constexpr std::string_view array_expecting = "struct Bounds with 4 elements";
//     static constexpr auto fields = std::make_tuple(
//         brisko::json::field("x", &Bounds::x), brisko::json::field("y", &Bounds::y),
//         brisko::json::field("width", &Bounds::width),
//         brisko::json::field("height", &Bounds::height, brisko::json::default_value(0u)));
//   };
//
//   `array_expecting` may be left out: it is then "<expecting> with N element(s)". A record
//   that is only written may leave out both. A field with a default_value(v) takes v when its
//   key (or, in the array form, its element) is missing; default_value() takes the member's
//   value-initialised form. A std::optional member is absent when its key is missing.
//
// An enumeration read and written by name (variants without a value):
//
//   template <> struct brisko::json::Enum<RecordingMode> {
//     static constexpr auto variants = std::to_array<brisko::json::Variant<RecordingMode>>(
//         {{"studio", RecordingMode::Studio}, {"instant", RecordingMode::Instant}});
//   };
//
// An externally tagged enumeration where some variants carry a value: a plain struct with a
// selector member and one member for the carried value. A variant without a value is the JSON
// string of its name; a variant marked `true` is the one-key object {"name": value}.
//
//   struct TaskStatus { enum class Kind { Pending, Failed } kind; std::string message; };
//   template <> struct brisko::json::External<TaskStatus> {
//     static constexpr auto kind = &TaskStatus::kind;
//     static constexpr auto value = &TaskStatus::message;
//     static constexpr auto variants = std::to_array<brisko::json::Variant<TaskStatus::Kind>>(
//         {{"pending", TaskStatus::Kind::Pending}, {"failed", TaskStatus::Kind::Failed, true}});
//   };
//
// An internally tagged enumeration over a std::variant of records: an object holding a tag
// key that names the variant beside the variant's own fields (each alternative is a Record
// whose expecting text is e.g. "struct variant TaskSchedule::Once"):
//
//   using TaskSchedule = std::variant<Once, Interval>;
//   template <> struct brisko::json::Tagged<TaskSchedule> {
//     static constexpr std::string_view tag = "type";
//     static constexpr std::string_view expecting = "internally tagged enum TaskSchedule";
//     static constexpr auto names = std::to_array<std::string_view>({"once", "interval"});
//   };                                   // names in the order of the variant's alternatives
//
// Plain kinds: std::string, bool, uint8/16/32/64, int8/16/32/64, double, float,
// std::vector<T>, std::array<T, N> (exactly N elements), std::optional<T>, nlohmann::json (any
// value).
#pragma once

#include "foundation/result.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace brisko::json {

// A file or folder path taken from outside: a page's argument or a task file. A NUL character
// would cut the path short where it reaches the system (".../keep.txt\0.mp4" names keep.txt),
// so reading refuses a text that holds one; every path from outside is read as a FilePath, and
// this is the one place that checks. Written as a plain string.
struct FilePath {
  std::string value;
  operator const std::string&() const& noexcept { return value; }
  operator std::string() && noexcept { return std::move(value); }
  bool operator==(const FilePath&) const = default;
};

// Specialised by each record / enumeration (see above).
template <class T>
struct Record {};
template <class T>
struct Enum {};
template <class T>
struct External {};
template <class T>
struct Tagged {};

template <class E>
struct Variant {
  std::string_view name;
  E value;
  bool carries_value = false;
};

struct NoDefault {};
struct ValueInitDefault {};
template <class D>
struct DefaultValue {
  D value;
};

template <class D>
constexpr DefaultValue<D> default_value(D value) {
  return {value};
}
constexpr ValueInitDefault default_value() {
  return {};
}

template <class C, class M, class D>
struct Field {
  std::string_view key;
  M C::*member;
  D fallback;
};

template <class C, class M>
constexpr Field<C, M, NoDefault> field(std::string_view key, M C::*member) {
  return {key, member, {}};
}
template <class C, class M, class D>
constexpr Field<C, M, D> field(std::string_view key, M C::*member, D fallback) {
  return {key, member, fallback};
}

namespace detail {

// A parsed JSON value with the byte positions it was read from (positions are npos for
// values that did not come from text). Object members keep their order and repeated keys.
struct Node {
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string text;
  std::vector<Node> items;            // array elements, or object member values
  std::vector<std::string> keys;      // object member keys, parallel to items
  std::vector<std::size_t> key_ends;  // byte offset just after each key
  std::size_t start = npos;           // offset of the first byte
  std::size_t end = npos;             // offset just after the last byte
};

// State of one reading: where the first error was raised, for texts read from a file.
struct Ctx {
  std::string_view source;  // the whole text, empty when reading a value
  bool positioned = false;
  std::size_t error_index = Node::npos;
  std::size_t pinned_index = Node::npos;  // set while reading a buffered (tagged) object

  std::unexpected<std::string> fail(std::string message, std::size_t index);
  // Offset where reading stopped for an error about node `n` as a whole.
  std::size_t stop_index(const Node& n) const;
  // Offset after the key of member i of `n` and the blanks that follow it.
  std::size_t after_key_index(const Node& n, std::size_t i) const;
};

Result<Node> node_from_value(const nlohmann::json& value);
nlohmann::json node_to_value(const Node& n);
// Parses text; on a syntax error the text already carries its position.
Result<Node> parse_text(std::string_view text);
std::string position_suffix(std::string_view text, std::size_t index);

std::string unexpected_text(const Node& n);
std::string invalid_type(const Node& n, std::string_view expecting);
std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count);
std::string format_f64(double v);
std::string format_f32(float v);

// Output, compact or indented by two blanks per level.
class Writer {
 public:
  explicit Writer(bool pretty) : pretty_(pretty) {}
  void open(char bracket);
  void close(char bracket);
  void element();                  // before each array element
  void key(std::string_view key);  // before each object member
  void raw(std::string_view text) { out_ += text; }
  void string(std::string_view text);
  void free_value(const nlohmann::json& value);
  std::string take() { return std::move(out_); }

 private:
  void next();
  bool pretty_;
  std::string out_;
  std::vector<std::size_t> counts_;
};

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... T>
struct is_variant<std::variant<T...>> : std::true_type {};

template <class T>
concept IsRecord = requires {
  Record<T>::fields;
};
template <class T>
concept IsEnum = requires {
  Enum<T>::variants;
};
template <class T>
concept IsExternal = requires {
  External<T>::variants;
};
template <class T>
concept IsTagged = requires {
  Tagged<T>::tag;
};

template <class I>
constexpr std::string_view integer_kind() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

template <class T>
Result<T> read(const Node& n, Ctx& ctx);
template <class T>
void write(Writer& w, const T& v);

template <class I>
Result<I> read_integer(const Node& n, Ctx& ctx) {
  constexpr std::string_view kind = integer_kind<I>();
  using L = std::numeric_limits<I>;
  switch (n.kind) {
    case Node::Kind::Unsigned:
      if (n.unsigned_value <= static_cast<std::uint64_t>(L::max()))
        return static_cast<I>(n.unsigned_value);
      return ctx.fail("invalid value: integer `" + std::to_string(n.unsigned_value) +
                          "`, expected " + std::string(kind),
                      ctx.stop_index(n));
    case Node::Kind::Signed:
      if constexpr (std::is_signed_v<I>) {
        if (n.signed_value >= static_cast<std::int64_t>(L::min()) &&
            n.signed_value <= static_cast<std::int64_t>(L::max()))
          return static_cast<I>(n.signed_value);
      }
      return ctx.fail("invalid value: integer `" + std::to_string(n.signed_value) + "`, expected " +
                          std::string(kind),
                      ctx.stop_index(n));
    default:
      return ctx.fail(invalid_type(n, kind), ctx.stop_index(n));
  }
}

template <class F>
Result<F> read_float(const Node& n, Ctx& ctx) {
  constexpr std::string_view kind = sizeof(F) == 4 ? "f32" : "f64";
  switch (n.kind) {
    case Node::Kind::Unsigned:
      return static_cast<F>(n.unsigned_value);
    case Node::Kind::Signed:
      return static_cast<F>(n.signed_value);
    case Node::Kind::Float:
      return static_cast<F>(n.float_value);
    default:
      return ctx.fail(invalid_type(n, kind), ctx.stop_index(n));
  }
}

template <class T>
constexpr auto record_fields() {
  return Record<T>::fields;
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::fields)>>;
}

template <class T>
std::string array_expecting() {
  if constexpr (requires { Record<T>::array_expecting; }) {
    return std::string(Record<T>::array_expecting);
  } else {
    constexpr std::size_t n = field_count<T>();
    return std::string(Record<T>::expecting) + " with " + std::to_string(n) +
           (n == 1 ? " element" : " elements");
  }
}

template <class F, class C>
bool apply_missing(const F& f, C& out) {
  using D = decltype(f.fallback);
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  if constexpr (std::is_same_v<D, ValueInitDefault>) {
    out.*(f.member) = M{};
    return true;
  } else if constexpr (!std::is_same_v<D, NoDefault>) {
    out.*(f.member) = M(f.fallback.value);
    return true;
  } else {
    return false;
  }
}

// Reads field `index` of `out` from `value`.
template <class T, std::size_t... I>
Status read_field_at(std::size_t index, T& out, const Node& value, Ctx& ctx,
                     std::index_sequence<I...>) {
  Status status;
  (void)((index == I ? (
                           [&] {
                             const auto& f = std::get<I>(Record<T>::fields);
                             using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                             auto r = read<M>(value, ctx);
                             if (r) {
                               out.*(f.member) = std::move(*r);
                             } else {
                               status = std::unexpected(std::move(r.error()));
                             }
                           }(),
                           true)
                     : false) ||
         ...);
  return status;
}

// Field `index` was not given: its value for absence, or false when it has none.
template <class T, std::size_t... I>
bool missing_field_at(std::size_t index, T& out, bool array_form, std::index_sequence<I...>) {
  bool filled = false;
  (void)((index == I ? (
                           [&] {
                             const auto& f = std::get<I>(Record<T>::fields);
                             using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                             if (apply_missing(f, out)) {
                               filled = true;
                             } else if constexpr (is_optional<M>::value) {
                               if (!array_form) {
                                 out.*(f.member) = std::nullopt;
                                 filled = true;
                               }
                             }
                           }(),
                           true)
                     : false) ||
         ...);
  return filled;
}

template <class T, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_keys(std::index_sequence<I...>) {
  return {std::get<I>(Record<T>::fields).key...};
}

// Reads the record's fields from an object or array node (the caller has checked the kind).
// `skip_key` names a key to pass over (the tag of a tagged enumeration).
template <class T>
Result<T> read_record_body(const Node& n, Ctx& ctx, std::string_view skip_key = {}) {
  constexpr std::size_t count = field_count<T>();
  constexpr auto seq = std::make_index_sequence<count>();
  constexpr auto keys = field_keys<T>(seq);
  T out{};
  if (n.kind == Node::Kind::Object) {
    std::array<bool, count> seen{};
    for (std::size_t m = 0; m < n.keys.size(); ++m) {
      const std::string& key = n.keys[m];
      if (!skip_key.empty() && key == skip_key) continue;
      std::size_t index = count;
      for (std::size_t k = 0; k < count; ++k) {
        if (keys[k] == key) {
          index = k;
          break;
        }
      }
      if (index == count) continue;
      if (seen[index]) return ctx.fail("duplicate field `" + key + "`", ctx.after_key_index(n, m));
      seen[index] = true;
      if (auto st = read_field_at(index, out, n.items[m], ctx, seq); !st)
        return std::unexpected(st.error());
    }
    for (std::size_t k = 0; k < count; ++k) {
      if (seen[k]) continue;
      if (!missing_field_at(k, out, false, seq))
        return ctx.fail("missing field `" + std::string(keys[k]) + "`", n.end);
    }
    return out;
  }
  for (std::size_t k = 0; k < count; ++k) {
    if (k < n.items.size()) {
      if (auto st = read_field_at(k, out, n.items[k], ctx, seq); !st)
        return std::unexpected(st.error());
    } else if (!missing_field_at(k, out, true, seq)) {
      return ctx.fail("invalid length " + std::to_string(k) + ", expected " + array_expecting<T>(),
                      n.end);
    }
  }
  if (n.items.size() > count)
    return ctx.fail(
        "invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array",
        n.end);
  return out;
}

template <class T>
Result<T> read_record(const Node& n, Ctx& ctx) {
  if (n.kind != Node::Kind::Object && n.kind != Node::Kind::Array)
    return ctx.fail(invalid_type(n, Record<T>::expecting), ctx.stop_index(n));
  return read_record_body<T>(n, ctx);
}

// Looks a variant name up; npos when unknown.
template <class V, std::size_t N>
std::size_t find_variant(const std::array<V, N>& variants, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i)
    if (variants[i].name == name) return i;
  return static_cast<std::size_t>(-1);
}

template <class V, std::size_t N>
std::string unknown_variant_of(const std::array<V, N>& variants, std::string_view name) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  return unknown_variant(name, names.data(), N);
}

// The externally tagged forms: a name, or a one-key object. Calls `with_value(index, node)` for
// the object form and `without_value(index, node)` for the string form.
struct ExternalShape {
  std::string_view name;
  const Node* value = nullptr;  // null for the string form
  std::size_t name_index = 0;   // stop offset after the name
};
Result<ExternalShape> external_shape(const Node& n, Ctx& ctx);
Status read_unit_value(const Node& value, Ctx& ctx);

template <class T>
Result<T> read_enum(const Node& n, Ctx& ctx) {
  constexpr auto variants = Enum<T>::variants;
  auto shape = external_shape(n, ctx);
  if (!shape) return std::unexpected(shape.error());
  std::size_t i = find_variant(variants, shape->name);
  if (i == static_cast<std::size_t>(-1))
    return ctx.fail(unknown_variant_of(variants, shape->name), shape->name_index);
  if (shape->value) {
    if (auto st = read_unit_value(*shape->value, ctx); !st) return std::unexpected(st.error());
  }
  return variants[i].value;
}

template <class T>
Result<T> read_external(const Node& n, Ctx& ctx) {
  using D = External<T>;
  constexpr auto variants = D::variants;
  auto shape = external_shape(n, ctx);
  if (!shape) return std::unexpected(shape.error());
  std::size_t i = find_variant(variants, shape->name);
  if (i == static_cast<std::size_t>(-1))
    return ctx.fail(unknown_variant_of(variants, shape->name), shape->name_index);
  T out{};
  out.*(D::kind) = variants[i].value;
  if (variants[i].carries_value) {
    if (!shape->value)
      return ctx.fail("invalid type: unit variant, expected newtype variant", shape->name_index);
    using M = std::remove_cvref_t<decltype(out.*(D::value))>;
    auto v = read<M>(*shape->value, ctx);
    if (!v) return std::unexpected(v.error());
    out.*(D::value) = std::move(*v);
  } else if (shape->value) {
    if (auto st = read_unit_value(*shape->value, ctx); !st) return std::unexpected(st.error());
  }
  return out;
}

template <class V, std::size_t I = 0>
Result<V> read_alternative(std::size_t index, const Node& body, Ctx& ctx, std::string_view tag) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      using A = std::variant_alternative_t<I, V>;
      auto r = read_record_body<A>(body, ctx, tag);
      if (!r) return std::unexpected(r.error());
      return V(std::in_place_index<I>, std::move(*r));
    }
    return read_alternative<V, I + 1>(index, body, ctx, tag);
  } else {
    return ctx.fail("unknown variant", ctx.stop_index(body));
  }
}

// Finds the tag of a tagged enumeration; sets `body` to the node holding the variant's fields
// (the object itself, or the array without its first element).
Result<std::size_t> tagged_shape(const Node& n, Ctx& ctx, std::string_view tag,
                                 std::string_view expecting, const std::string_view* names,
                                 std::size_t count, Node& array_body);

template <class V>
Result<V> read_tagged(const Node& n, Ctx& ctx) {
  using D = Tagged<V>;
  constexpr auto names = D::names;
  static_assert(names.size() == std::variant_size_v<V>);
  Node array_body;
  auto index = tagged_shape(n, ctx, D::tag, D::expecting, names.data(), names.size(), array_body);
  if (!index) return std::unexpected(index.error());
  // The variant's fields are read from the buffered object: errors stop after it.
  std::size_t saved = ctx.pinned_index;
  if (ctx.pinned_index == Node::npos) ctx.pinned_index = n.end;
  Result<V> r = n.kind == Node::Kind::Object ? read_alternative<V>(*index, n, ctx, D::tag)
                                             : read_alternative<V>(*index, array_body, ctx, {});
  ctx.pinned_index = saved;
  return r;
}

template <class T>
Result<T> read(const Node& n, Ctx& ctx) {
  if constexpr (std::is_same_v<T, bool>) {
    if (n.kind == Node::Kind::Boolean) return n.boolean;
    return ctx.fail(invalid_type(n, "a boolean"), ctx.stop_index(n));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (n.kind == Node::Kind::String) return n.text;
    return ctx.fail(invalid_type(n, "a string"), ctx.stop_index(n));
  } else if constexpr (std::is_same_v<T, FilePath>) {
    if (n.kind != Node::Kind::String) return ctx.fail(invalid_type(n, "a path"), ctx.stop_index(n));
    if (n.text.find('\0') != std::string::npos) {
      return ctx.fail("invalid value: a path with a NUL character, expected a path without one",
                      ctx.stop_index(n));
    }
    return FilePath{n.text};
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(n, ctx);
  } else if constexpr (std::is_floating_point_v<T>) {
    return read_float<T>(n, ctx);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return node_to_value(n);
  } else if constexpr (is_optional<T>::value) {
    if (n.kind == Node::Kind::Null) return T{std::nullopt};
    auto r = read<typename T::value_type>(n, ctx);
    if (!r) return std::unexpected(r.error());
    return T{std::move(*r)};
  } else if constexpr (is_vector<T>::value) {
    if (n.kind != Node::Kind::Array)
      return ctx.fail(invalid_type(n, "a sequence"), ctx.stop_index(n));
    T out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      auto r = read<typename T::value_type>(item, ctx);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  } else if constexpr (is_std_array<T>::value) {
    constexpr std::size_t size = std::tuple_size_v<T>;
    const std::string expecting = "an array of length " + std::to_string(size);
    if (n.kind != Node::Kind::Array) return ctx.fail(invalid_type(n, expecting), ctx.stop_index(n));
    T out{};
    for (std::size_t i = 0; i < size; ++i) {
      if (i >= n.items.size())
        return ctx.fail("invalid length " + std::to_string(i) + ", expected " + expecting, n.end);
      auto r = read<typename T::value_type>(n.items[i], ctx);
      if (!r) return std::unexpected(r.error());
      out[i] = std::move(*r);
    }
    if (n.items.size() > size)
      return ctx.fail(
          "invalid length " + std::to_string(n.items.size()) + ", expected fewer elements in array",
          n.end);
    return out;
  } else if constexpr (IsRecord<T>) {
    return read_record<T>(n, ctx);
  } else if constexpr (IsEnum<T>) {
    return read_enum<T>(n, ctx);
  } else if constexpr (IsExternal<T>) {
    return read_external<T>(n, ctx);
  } else if constexpr (IsTagged<T>) {
    return read_tagged<T>(n, ctx);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

template <class T>
void write_fields(Writer& w, const T& v) {
  std::apply([&](const auto&... f) { ((w.key(f.key), write(w, v.*(f.member))), ...); },
             Record<T>::fields);
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.raw(v ? "true" : "false");
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, FilePath>) {
    w.string(v.value);
  } else if constexpr (std::is_same_v<T, const char*>) {
    w.string(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.raw(std::to_string(v));
  } else if constexpr (std::is_same_v<T, float>) {
    w.raw(format_f32(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.raw(format_f64(static_cast<double>(v)));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.free_value(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      write(w, *v);
    } else {
      w.raw("null");
    }
  } else if constexpr (is_vector<T>::value || is_std_array<T>::value) {
    w.open('[');
    for (const auto& item : v) {
      w.element();
      write(w, item);
    }
    w.close(']');
  } else if constexpr (IsRecord<T>) {
    w.open('{');
    write_fields(w, v);
    w.close('}');
  } else if constexpr (IsEnum<T>) {
    for (const auto& variant : Enum<T>::variants) {
      if (variant.value == v) return w.string(variant.name);
    }
    w.raw("null");
  } else if constexpr (IsExternal<T>) {
    using D = External<T>;
    for (const auto& variant : D::variants) {
      if (variant.value != v.*(D::kind)) continue;
      if (!variant.carries_value) return w.string(variant.name);
      w.open('{');
      w.key(variant.name);
      write(w, v.*(D::value));
      w.close('}');
      return;
    }
    w.raw("null");
  } else if constexpr (IsTagged<T>) {
    using D = Tagged<T>;
    w.open('{');
    w.key(D::tag);
    w.string(D::names[v.index()]);
    std::visit([&](const auto& alt) { write_fields(w, alt); }, v);
    w.close('}');
  } else {
    static_assert(sizeof(T) == 0, "no JSON form declared for this type");
  }
}

}  // namespace detail

// Reads a T from a JSON value (a command argument). Errors carry no position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  auto node = detail::node_from_value(value);
  if (!node) return std::unexpected(node.error());
  detail::Ctx ctx;
  return detail::read<T>(*node, ctx);
}

// Reads a T from JSON text (a task file). Errors end " at line L column C".
template <class T>
Result<T> from_text(std::string_view text) {
  auto node = detail::parse_text(text);
  if (!node) return std::unexpected(node.error());
  detail::Ctx ctx;
  ctx.source = text;
  ctx.positioned = true;
  auto r = detail::read<T>(*node, ctx);
  if (!r) {
    std::size_t index = ctx.error_index == detail::Node::npos ? text.size() : ctx.error_index;
    return std::unexpected(r.error() + detail::position_suffix(text, index));
  }
  return r;
}

// JSON text without any white space, fields in declared order.
template <class T>
std::string to_compact(const T& v) {
  detail::Writer w(false);
  detail::write(w, v);
  return w.take();
}

// JSON text indented by two blanks per level.
template <class T>
std::string to_pretty(const T& v) {
  detail::Writer w(true);
  detail::write(w, v);
  return w.take();
}

// The written form as a JSON value (object members lose their declared order).
template <class T>
nlohmann::json to_value(const T& v) {
  return nlohmann::json::parse(to_compact(v), nullptr, false);
}

}  // namespace brisko::json
