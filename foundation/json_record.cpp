/*
 * Turns JSON text or nlohmann values into Node trees, writes JSON back out, and words the errors
 * that go with both. For text, parse_text runs nlohmann's SAX parser over a byte-counting
 * iterator; TreeBuilder turns the events into nodes stamped with byte offsets, and on failure
 * works out which syntax error to report and where. For values, node_from_value builds the same
 * tree without those offsets. The shape helpers then read enum-like forms from nodes and report
 * through Ctx, which remembers where the first error was. Writer goes the other way and uses the
 * same number and string formatting as the error texts.
 */
#include "foundation/json_record.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace brisko::json::detail {
namespace {

// Containers nested deeper than this are refused, so a hostile text cannot exhaust the stack
// of the readers (the same bound the pages' JSON library of the original system used).
constexpr std::size_t kMaxDepth = 128;

// Tells whether the last byte taken still belongs to a number or is the byte after it that the
// parser read ahead.
bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

// The four blanks that JSON allows between tokens; locale plays no part.
bool is_blank(char c) {
  return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// Shortest digits and decimal exponent of a finite non-zero value: value = 0.D * 10^(exp+1).
template <class F>
void shortest_digits(F v, std::string& digits, int& exponent) {
  // Without a precision, to_chars gives the shortest text that reads back as the same value, which
  // fits easily into the buffer. For 1.5 that is "1.5e+00", giving digits "15" and exponent 0.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  // stoi accepts the sign and the leading zeros that to_chars writes, as in "+00" or "-07".
  exponent = std::stoi(std::string(s.substr(e + 1)));
}

// Lays out the shortest digits the way the pages' JSON reader and the task files expect:
// plain decimals inside a range (with ".0" on whole values), exponent form outside it.
template <class F>
std::string format_float(F v, int max_plain_digits, int min_fraction_exponent) {
  // These must leave before shortest_digits, which relies on finding an 'e' in the text.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  // signbit and not v < 0, so that negative zero keeps its sign and comes out as "-0.0".
  if (std::signbit(v)) out += '-';
  if (v == 0) return out + "0.0";
  std::string d;
  int e = 0;
  shortest_digits(std::fabs(v), d, e);
  const int length = static_cast<int>(d.size());
  // kk is the place of the decimal point counted from the first digit, and k the number of zeros
  // missing before it. For 1500 the digits are "15" and e is 3, so kk is 4 and k is 2.
  const int kk = e + 1;  // 10^(kk-1) <= v < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= max_plain_digits) {
    // A whole number: "15" with k 2 becomes "1500.0".
    out += d;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_plain_digits) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12" and "5"
    // around it.
    out += d.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_fraction_exponent && kk <= 0) {
    // Below one: 0.00125 has digits "125" and kk -2, so two zeros go between the point and the
    // digits. With a limit of -5, 0.00001 (kk -4) is still plain, while 0.000001 (kk -5) takes the
    // exponent form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d;
  } else {
    // The exponent form puts one digit before the point and leaves the point out when there is
    // just one: "1e16", "1.5e-7".
    out += d[0];
    if (length > 1) {
      out += '.';
      out += d.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would pass
  // U+10FFFF, so both ranges fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; the check also keeps the loop below
  // inside s.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses code points written with more bytes than they need, those above U+10FFFF, and the
  // surrogates, which have no place in UTF-8.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// Writes s as a JSON string with its quotes. Whatever bytes come in, the added text is valid
// UTF-8; valid non-ASCII sequences are copied as they are, not escaped.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 becomes U+FFFD
        // Steps over one byte only, so a valid sequence right behind the bad byte is still
        // recognized. A three-byte sequence cut after two bytes therefore gives two replacement
        // characters.
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// An input iterator over the text that counts the bytes the parser has taken.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // Points to a counter owned by the caller. The parser works on copies of the iterator, so a
  // count held by value would be lost with them.
  std::size_t* taken = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*taken;
    return *this;
  }
  CountingIterator operator++(int) {
    // Goes through the prefix form, so a step is counted once whichever operator is used.
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p == b.p;
  }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) {
    return a.p != b.p;
  }
};

// The last event TreeBuilder recorded. syntax_error compares it with Key, to tell a key still
// waiting for its colon or value from a finished member.
enum class Last { Nothing, Value, Key, Open };

// The lexical error nlohmann's parser stopped at. Its exception says so only in words, so they
// are read here, once, where the exception arrives; everything after branches on the kind.
enum class LexError {
  None,
  UnclosedString,
  ControlCharacter,
  LoneSurrogate,
  InvalidUtf8,
  InvalidString,
  UnexpectedEnd,
  NumberOverflow,
  InvalidNumber,
  InvalidLiteral,
  Other
};

// Sorts the message by fixed phrases, so it depends on nlohmann's wording. A message with none of
// them becomes Other, and syntax_error then decides from the bytes around the stop.
LexError lex_error_of(std::string_view what) {
  auto has = [&](std::string_view s) { return what.find(s) != std::string_view::npos; };
  // "invalid string: ..." heads every string error, so the particular ones come first.
  if (has("missing closing quote")) return LexError::UnclosedString;
  if (has("control character")) return LexError::ControlCharacter;
  if (has("surrogate")) return LexError::LoneSurrogate;
  if (has("ill-formed UTF-8")) return LexError::InvalidUtf8;
  if (has("invalid string")) return LexError::InvalidString;
  if (has("unexpected end of input")) return LexError::UnexpectedEnd;
  if (has("number overflow")) return LexError::NumberOverflow;
  if (has("invalid number")) return LexError::InvalidNumber;
  if (has("invalid literal")) return LexError::InvalidLiteral;
  return LexError::Other;
}

// The syntax errors a record's text can have, each with its text (the serde-style wording that
// pages and stored task files depend on).
enum class SyntaxError {
  RecursionLimit,
  EofInString,
  ControlCharacter,
  LoneSurrogate,
  InvalidCodePoint,
  InvalidEscape,
  EofInValue,
  EofInList,
  EofInObject,
  TrailingCharacters,
  NumberOutOfRange,
  InvalidNumber,
  ExpectedIdent,
  ExpectedValue,
  TrailingComma,
  ExpectedColon,
  KeyMustBeAString,
  ExpectedCommaOrBrace,
  ExpectedCommaOrBracket
};

const char* syntax_text(SyntaxError e) {
  switch (e) {
    case SyntaxError::RecursionLimit:
      return "recursion limit exceeded";
    case SyntaxError::EofInString:
      return "EOF while parsing a string";
    case SyntaxError::ControlCharacter:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case SyntaxError::LoneSurrogate:
      return "lone leading surrogate in hex escape";
    case SyntaxError::InvalidCodePoint:
      return "invalid unicode code point";
    case SyntaxError::InvalidEscape:
      return "invalid escape";
    case SyntaxError::EofInValue:
      return "EOF while parsing a value";
    case SyntaxError::EofInList:
      return "EOF while parsing a list";
    case SyntaxError::EofInObject:
      return "EOF while parsing an object";
    case SyntaxError::TrailingCharacters:
      return "trailing characters";
    case SyntaxError::NumberOutOfRange:
      return "number out of range";
    case SyntaxError::InvalidNumber:
      return "invalid number";
    case SyntaxError::ExpectedIdent:
      return "expected ident";
    case SyntaxError::ExpectedValue:
      return "expected value";
    case SyntaxError::TrailingComma:
      return "trailing comma";
    case SyntaxError::ExpectedColon:
      return "expected `:`";
    case SyntaxError::KeyMustBeAString:
      return "key must be a string";
    case SyntaxError::ExpectedCommaOrBrace:
      return "expected `,` or `}`";
    case SyntaxError::ExpectedCommaOrBracket:
      return "expected `,` or `]`";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new enumerator lacks its text.
  return "expected value";
}

// The errors found at the end of the input, whose position is the end of the text.
bool at_end_of_input(SyntaxError e) {
  return e == SyntaxError::EofInString || e == SyntaxError::EofInValue ||
         e == SyntaxError::EofInList || e == SyntaxError::EofInObject;
}

// Receives the parser's events and builds the tree. Open containers wait on stack_, innermost
// last; a finished node is attached to the container on top or becomes the root. An event that
// returns false stops the parser, after which finish() names the error.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  // Keeps a view and a pointer, so both the text and the counter must outlive the builder.
  TreeBuilder(std::string_view text, const std::size_t* taken) : text_(text), taken_(taken) {}

  bool null() { return add(make(Node::Kind::Null)); }
  bool boolean(bool v) {
    Node n = make(Node::Kind::Boolean);
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    // Signed is kept for negative values, so readers can take any Unsigned node as non-negative.
    // The text "-0" arrives here as 0 and becomes Unsigned.
    Node n = make_number(v < 0 ? Node::Kind::Signed : Node::Kind::Unsigned);
    n.signed_value = v;
    n.unsigned_value = static_cast<std::uint64_t>(v);
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node n = make_number(Node::Kind::Unsigned);
    n.unsigned_value = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t v, const std::string&) {
    Node n = make_number(Node::Kind::Float);
    n.float_value = v;
    return add(std::move(n));
  }
  bool string(std::string& v) {
    Node n = make(Node::Kind::String);
    n.text = std::move(v);
    return add(std::move(n));
  }
  // JSON text has no binary values; the method is here because the SAX interface requires it.
  bool binary(json::binary_t&) { return add(make(Node::Kind::Null)); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool key(std::string& k) {
    // Keys and key_ends grow together here, and the value joins items when it is complete.
    // Repeated keys are kept, so that a reader can report the duplicate. The counter stands just
    // behind the closing quote at this moment.
    stack_.back().keys.push_back(std::move(k));
    stack_.back().key_ends.push_back(*taken_);
    last_ = Last::Key;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Only the kind of error is kept. The position is taken from the byte counter, and the
    // reported wording from syntax_text.
    failure_ = lex_error_of(ex.what());
    return false;
  }

  // Hands over the tree, or builds the error with its position. To be called once, since the root
  // is moved out.
  Result<Node> finish(bool ok) {
    if (ok && root_) return std::move(*root_);
    std::size_t at = std::min(*taken_, text_.size());
    const SyntaxError error = syntax_error(at);
    // When the text ends too soon, the error is placed at its very end.
    if (at_end_of_input(error)) at = text_.size();
    // A number is judged after the byte that follows it has been read.
    if (error == SyntaxError::NumberOutOfRange && at > 0 && at <= text_.size() &&
        !is_number_char(text_[at - 1]))
      --at;
    return fail(syntax_text(error) + position_suffix(text_, at));
  }

 private:
  Node make(Node::Kind kind) const {
    Node n;
    n.kind = kind;
    // The counter stands right behind the token just read, so it is the node's end.
    n.end = *taken_;
    return n;
  }
  // The parser reads one byte past a number unless the text ends there.
  Node make_number(Node::Kind kind) const {
    Node n;
    n.kind = kind;
    // In "[12]" the parser has taken four bytes when it reports 12; the last is ']', so the end
    // moves back to 3. In "12" the last byte taken is a digit and the end stays at 2.
    std::size_t end = *taken_;
    if (end > 0 && end <= text_.size()) {
      if (!is_number_char(text_[end - 1])) --end;
    }
    n.end = end;
    return n;
  }
  bool open(Node::Kind kind) {
    // The new container counts too, so 127 may be open at once and the 128th is refused. The flag
    // is needed because stopping this way produces no parse_error event.
    if (stack_.size() + 1 >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    Node n;
    n.kind = kind;
    // The opening bracket has just been taken, so it lies one byte back.
    n.start = *taken_ - 1;
    stack_.push_back(std::move(n));
    last_ = Last::Open;
    return true;
  }
  bool close() {
    // Moved out before the pop, because add() must then find the parent on top of the stack.
    Node n = std::move(stack_.back());
    stack_.pop_back();
    n.end = *taken_;
    return add(std::move(n));
  }
  bool add(Node n) {
    last_ = Last::Value;
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(n);
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }

  // Picks the error, most certain evidence first: the depth flag, then faults inside strings, then
  // the end of the text, then the kind of token, and last the bytes around the stop.
  SyntaxError syntax_error(std::size_t at) const {
    if (too_deep_) return SyntaxError::RecursionLimit;
    switch (failure_) {
      case LexError::UnclosedString:
        return SyntaxError::EofInString;
      case LexError::ControlCharacter:
        return SyntaxError::ControlCharacter;
      case LexError::LoneSurrogate:
        return SyntaxError::LoneSurrogate;
      case LexError::InvalidUtf8:
        return SyntaxError::InvalidCodePoint;
      case LexError::InvalidString:
        return SyntaxError::InvalidEscape;
      default:
        break;
    }
    // The innermost open container decides the wording: "[1" ends in a list, while an object left
    // open ends in an object.
    if (*taken_ >= text_.size() && failure_ == LexError::UnexpectedEnd) {
      if (stack_.empty()) return SyntaxError::EofInValue;
      return stack_.back().kind == Node::Kind::Array ? SyntaxError::EofInList
                                                     : SyntaxError::EofInObject;
    }
    // The document was already complete, so whatever token came next is reported as trailing, even
    // if that token is itself malformed.
    if (stack_.empty() && root_) return SyntaxError::TrailingCharacters;
    if (failure_ == LexError::NumberOverflow) return SyntaxError::NumberOutOfRange;
    if (failure_ == LexError::InvalidNumber) return SyntaxError::InvalidNumber;
    if (failure_ == LexError::InvalidLiteral) return SyntaxError::ExpectedIdent;
    // The byte that stopped the parser, and the last one before it.
    std::size_t bad = at == 0 ? 0 : at - 1;
    // Example "[1,]": four bytes are taken, so the bad byte is ']' and the last non-blank one
    // before it is ','. That makes a trailing comma.
    char bad_char = bad < text_.size() ? text_[bad] : '\0';
    std::size_t p = bad;
    while (p > 0 && is_blank(text_[p - 1])) --p;
    char prev = p > 0 ? text_[p - 1] : '\0';
    if (stack_.empty()) return root_ ? SyntaxError::TrailingCharacters : SyntaxError::ExpectedValue;
    if (prev == ',' && (bad_char == '}' || bad_char == ']')) return SyntaxError::TrailingComma;
    if (stack_.back().kind == Node::Kind::Object) {
      // After a key, the byte before the stop shows whether the colon was there: {"a":} lacks the
      // value, {"a" "b"} lacks the colon.
      if (last_ == Last::Key)
        return prev == ':' ? SyntaxError::ExpectedValue : SyntaxError::ExpectedColon;
      if (prev == '{' || prev == ',') return SyntaxError::KeyMustBeAString;
      return SyntaxError::ExpectedCommaOrBrace;
    }
    // Directly after '[' or ',' a value was due, as in "[,". Otherwise an element has just ended
    // and a separator was due, as in "[1}".
    if (prev == '[' || prev == ',') return SyntaxError::ExpectedValue;
    return SyntaxError::ExpectedCommaOrBracket;
  }

  std::string_view text_;
  const std::size_t* taken_;
  std::vector<Node> stack_;
  std::optional<Node> root_;
  Last last_ = Last::Nothing;
  bool too_deep_ = false;
  LexError failure_ = LexError::None;
};

// Builds the same tree from a parsed value. Depth counts the containers around v, and the result
// carries no text positions.
Result<Node> from_value_at(const nlohmann::json& v, std::size_t depth) {
  using T = nlohmann::json::value_t;
  Node n;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      n.kind = Node::Kind::Null;
      break;
    case T::boolean:
      n.kind = Node::Kind::Boolean;
      n.boolean = v.get<bool>();
      break;
    case T::number_integer: {
      auto i = v.get<std::int64_t>();
      // The same rule as in TreeBuilder: a non-negative value becomes Unsigned even when nlohmann
      // stores it as signed.
      n.kind = i < 0 ? Node::Kind::Signed : Node::Kind::Unsigned;
      n.signed_value = i;
      n.unsigned_value = static_cast<std::uint64_t>(i);
      break;
    }
    case T::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.unsigned_value = v.get<std::uint64_t>();
      break;
    case T::number_float:
      n.kind = Node::Kind::Float;
      n.float_value = v.get<double>();
      break;
    case T::string:
      n.kind = Node::Kind::String;
      n.text = v.get_ref<const std::string&>();
      break;
    case T::binary:
      // Bytes become an array of numbers, the form that Writer::free_value gives them too.
      n.kind = Node::Kind::Array;
      for (auto byte : v.get_binary()) {
        Node b;
        b.kind = Node::Kind::Unsigned;
        b.unsigned_value = byte;
        n.items.push_back(std::move(b));
      }
      break;
    case T::array:
    case T::object: {
      // Allows the same depth as the text parser, with depth 0 for the outermost container. There
      // is no position to add to the message.
      if (depth + 1 >= kMaxDepth) return fail("recursion limit exceeded");
      bool object = v.is_object();
      n.kind = object ? Node::Kind::Object : Node::Kind::Array;
      n.items.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto item = from_value_at(*it, depth + 1);
        if (!item) return item;
        if (object) {
          n.keys.push_back(it.key());
          // Kept as long as keys, with npos to say that the key has no place in a text.
          n.key_ends.push_back(Node::npos);
        }
        n.items.push_back(std::move(*item));
      }
      break;
    }
  }
  return n;
}

}  // namespace

// Records where the first error happened; later calls leave the index alone, so an outer reader
// that fails as well cannot move it. A pinned index takes precedence over the one passed in.
std::unexpected<std::string> Ctx::fail(std::string message, std::size_t index) {
  if (error_index == Node::npos) error_index = pinned_index != Node::npos ? pinned_index : index;
  return std::unexpected(std::move(message));
}

// A container of the wrong type is reported at its opening bracket, any other value behind its
// last byte.
std::size_t Ctx::stop_index(const Node& n) const {
  return n.kind == Node::Kind::Array || n.kind == Node::Kind::Object ? n.start : n.end;
}

// The first non-blank byte behind key i: in {"a" : 1} the key ends at 4 and the result is 5, the
// colon. Gives npos when the key has no recorded position.
std::size_t Ctx::after_key_index(const Node& n, std::size_t i) const {
  std::size_t at = i < n.key_ends.size() ? n.key_ends[i] : Node::npos;
  if (at == Node::npos) return at;
  while (at < source.size() && is_blank(source[at])) ++at;
  return at;
}

Result<Node> node_from_value(const nlohmann::json& value) {
  return from_value_at(value, 0);
}

nlohmann::json node_to_value(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return nullptr;
    case Node::Kind::Boolean:
      return n.boolean;
    case Node::Kind::Unsigned:
      return n.unsigned_value;
    case Node::Kind::Signed:
      return n.signed_value;
    case Node::Kind::Float:
      return n.float_value;
    case Node::Kind::String:
      return n.text;
    case Node::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const Node& item : n.items) a.push_back(node_to_value(item));
      return a;
    }
    case Node::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      // Needs one key per item. When a key is repeated, the last value wins.
      for (std::size_t i = 0; i < n.items.size(); ++i) o[n.keys[i]] = node_to_value(n.items[i]);
      return o;
    }
  }
  return nullptr;
}

Result<Node> parse_text(std::string_view text) {
  // Lives here so that the iterators and the builder share one count that outlasts them both.
  std::size_t taken = 0;
  TreeBuilder builder(text, &taken);
  CountingIterator first{text.data(), &taken};
  // Holds the same counter, but comparison looks only at p, so it serves purely as the end mark.
  CountingIterator last{text.data() + text.size(), &taken};
  bool ok = nlohmann::json::sax_parse(first, last, &builder);
  return builder.finish(ok);
}

std::string position_suffix(std::string_view text, std::size_t index) {
  index = std::min(index, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
}

// Names a value for an "invalid type" message. Scalars show their content, with strings quoted and
// escaped; containers show only their kind.
std::string unexpected_text(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Boolean:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(n.unsigned_value) + "`";
    case Node::Kind::Signed:
      return "integer `" + std::to_string(n.signed_value) + "`";
    case Node::Kind::Float:
      // The limits are those of format_f64, but NaN and infinities are named here instead of
      // becoming null.
      return "floating point `" + format_float(n.float_value, 16, -5) + "`";
    case Node::Kind::String: {
      std::string out = "string ";
      append_quoted(out, n.text);
      return out;
    }
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "null";
}

std::string invalid_type(const Node& n, std::string_view expecting) {
  return "invalid type: " + unexpected_text(n) + ", expected " + std::string(expecting);
}

// The sentence depends on the count: none, "expected `a`", "expected `a` or `b`", or "expected one
// of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, const std::string_view* names,
                            std::size_t count) {
  std::string out = "unknown variant `" + std::string(name) + "`, ";
  if (count == 0) return out + "there are no variants";
  out += "expected ";
  auto quoted = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (count == 1) return out + quoted(names[0]);
  if (count == 2) return out + quoted(names[0]) + " or " + quoted(names[1]);
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string format_f64(double v) {
  // JSON has no token for NaN or infinity, so null stands in.
  if (!std::isfinite(v)) return "null";
  return format_float(v, 16, -5);
}

std::string format_f32(float v) {
  if (!std::isfinite(v)) return "null";
  // Takes the digits from the float itself, so 0.1f is "0.1" without the noise of a double. The
  // limits differ too: 0.000001 stays plain here but is "1e-6" in format_f64.
  return format_float(v, 13, -6);
}

// Reads a variant written as a bare name or as an object with the name as its one key. The body is
// a pointer into n, null for a bare name, so n must outlive the result.
Result<ExternalShape> external_shape(const Node& n, Ctx& ctx) {
  if (n.kind == Node::Kind::String) return ExternalShape{n.text, nullptr, n.end};
  if (n.kind == Node::Kind::Object) {
    if (n.keys.size() == 1) {
      std::size_t name_end = n.key_ends.empty() ? Node::npos : n.key_ends[0];
      return ExternalShape{n.keys[0], &n.items[0], name_end};
    }
    if (!ctx.positioned)
      return ctx.fail("invalid value: map, expected map with a single key", n.end);
    // With a source text the error is worded like a syntax error. An empty object is reported at
    // its end, one with several keys behind its first value.
    if (n.keys.empty()) return ctx.fail("expected value", n.end);
    return ctx.fail("expected value", n.items[0].end);
  }
  if (!ctx.positioned) return ctx.fail(invalid_type(n, "string or map"), n.end);
  // One byte into the value when its start is known, otherwise its end.
  return ctx.fail("expected value", n.start == Node::npos ? n.end : n.start + 1);
}

// A variant without data accepts null as its body and nothing else.
Status read_unit_value(const Node& value, Ctx& ctx) {
  if (value.kind == Node::Kind::Null) return {};
  return ctx.fail(invalid_type(value, "unit"), ctx.stop_index(value));
}

// Finds which of names the tag selects and returns its index. In an object the tag is a member at
// any place; in an array it is the first item, and the rest is handed back in array_body, which an
// object leaves untouched.
Result<std::size_t> tagged_shape(const Node& n, Ctx& ctx, std::string_view tag,
                                 std::string_view expecting, const std::string_view* names,
                                 std::size_t count, Node& array_body) {
  auto identify = [&](const Node& v) -> Result<std::size_t> {
    if (v.kind != Node::Kind::String)
      return ctx.fail(invalid_type(v, "variant identifier"), ctx.stop_index(v));
    for (std::size_t i = 0; i < count; ++i)
      if (names[i] == v.text) return i;
    return ctx.fail(unknown_variant(v.text, names, count), v.end);
  };
  if (n.kind == Node::Kind::Object) {
    std::optional<std::size_t> found;
    for (std::size_t m = 0; m < n.keys.size(); ++m) {
      // The scan goes on after a match so that a second tag is refused, even with the same value.
      // A bad value in the first tag is reported before a later duplicate.
      if (n.keys[m] != tag) continue;
      if (found)
        return ctx.fail("duplicate field `" + std::string(tag) + "`", ctx.after_key_index(n, m));
      auto index = identify(n.items[m]);
      if (!index) return index;
      found = *index;
    }
    if (!found) return ctx.fail("missing field `" + std::string(tag) + "`", n.end);
    return *found;
  }
  if (n.kind == Node::Kind::Array) {
    if (n.items.empty())
      return ctx.fail("invalid length 0, expected " + std::string(expecting), n.end);
    auto index = identify(n.items[0]);
    if (!index) return index;
    array_body.kind = Node::Kind::Array;
    // Copies the items after the tag: ["a",1,2] leaves [1,2]. The source positions go along, so
    // errors found in the body still point into the original text.
    array_body.items.assign(n.items.begin() + 1, n.items.end());
    array_body.start = n.start;
    array_body.end = n.end;
    return *index;
  }
  return ctx.fail(invalid_type(n, expecting), ctx.stop_index(n));
}

// Starts an element or member. The count of the innermost container decides on the comma, and its
// nesting depth on the indent, two blanks a level. Needs an open container, since it reads
// counts_.back().
void Writer::next() {
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
}

void Writer::open(char bracket) {
  out_ += bracket;
  counts_.push_back(0);
}

void Writer::close(char bracket) {
  // Read before the pop, which discards it. An empty container stays closed up as "[]" even in
  // pretty form; otherwise the bracket goes on its own line, one level further out.
  bool any = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && any) {
    out_ += '\n';
    out_.append(2 * counts_.size(), ' ');
  }
  out_ += bracket;
}

void Writer::element() {
  next();
}

// Calls next() for the whole member, so the value must follow directly, without element(), or a
// comma would land between key and value.
void Writer::key(std::string_view key) {
  next();
  append_quoted(out_, key);
  out_ += pretty_ ? ": " : ":";
}

void Writer::string(std::string_view text) {
  append_quoted(out_, text);
}

// Writes just the value; the caller must have called element() or key() first when it sits in a
// container. Floats go through format_f64, so a non-finite one becomes null.
void Writer::free_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out_ += "null";
      break;
    case T::boolean:
      out_ += value.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out_ += std::to_string(value.get<std::int64_t>());
      break;
    case T::number_unsigned:
      out_ += std::to_string(value.get<std::uint64_t>());
      break;
    case T::number_float:
      out_ += format_f64(value.get<double>());
      break;
    case T::string:
      append_quoted(out_, value.get_ref<const std::string&>());
      break;
    case T::binary:
      open('[');
      for (auto byte : value.get_binary()) {
        element();
        out_ += std::to_string(byte);
      }
      close(']');
      break;
    case T::array:
      open('[');
      for (const auto& item : value) {
        element();
        free_value(item);
      }
      close(']');
      break;
    case T::object:
      open('{');
      for (auto it = value.begin(); it != value.end(); ++it) {
        key(it.key());
        free_value(*it);
      }
      close('}');
      break;
  }
}

}  // namespace brisko::json::detail
