/*
 * Reads and writes JSON objects. On the reading side, Parse repairs the text with Normalize, runs
 * it through nlohmann's SAX parser into Builder, and hands out an Object pointing into the
 * finished document; child objects share ownership of that document. The getters look a key up
 * with Find, leave their output alone when it is missing or null, and report a value of the wrong
 * type with its path. On the writing side, ObjectWriter appends compact text, with AppendQuoted
 * doing the escaping, and Indent spreads such text over lines.
 */
#include "api/json.h"

#include <limits>
#include <memory>
#include <new>
#include <utility>

#include <nlohmann/json.hpp>

namespace emberlane::api::json {
namespace {

using Value = nlohmann::ordered_json;

constexpr char kHex[] = "0123456789abcdef";

// Nesting deeper than this is refused while parsing, so that no later walk
// over a hostile document can run out of stack.
constexpr size_t kMaxDepth = 10000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits of a "\uXXXX" escape starting at s[i] (the
// backslash). Returns -1 when s[i..] is not such an escape.
long ReadU4(std::string_view s, size_t i) {
  // The length check comes first, so i may lie at or past the end of s, as happens when a high
  // surrogate is the last thing in the text.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = 2; k < 6; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Brings text into the form the parser accepts while keeping what a lenient
// decoder reads from it: every invalid UTF-8 byte becomes U+FFFD, and an
// escaped UTF-16 surrogate without its partner becomes \ufffd. Neither
// change can turn invalid JSON into valid JSON.
std::string Normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escapes are only interpreted inside strings; a backslash elsewhere is copied as it stands, for
  // the parser to refuse.
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (in_string && c == '\\') {
      long u = ReadU4(text, i);
      if (u >= 0xd800 && u <= 0xdbff) {
        long low = ReadU4(text, i + 6);
        if (low >= 0xdc00 && low <= 0xdfff) {
          out.append(text.substr(i, 12));
          i += 12;
        } else {
          out.append("\\ufffd");
          i += 6;
        }
        continue;
      }
      if (u >= 0xdc00 && u <= 0xdfff) {
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      // Any other escape: copy the backslash and the escaped character.
      out.push_back(c);
      ++i;
      if (i < text.size() && static_cast<uint8_t>(text[i]) < 0x80) out.push_back(text[i++]);
      continue;
    }
    if (c == '"') in_string = !in_string;
    uint32_t r;
    size_t n = DecodeRune(text, i, r);
    if (n == 0) {
      out.append("\xef\xbf\xbd");
      // Moves on by a single byte, so two bad bytes in a row give two replacement characters.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Builds the document for nlohmann's SAX parser. Unlike nlohmann's own
// builder it keeps every key of an object in input order, duplicates
// included (lookups decide which one counts), and it limits the depth.
class Builder {
 public:
  // The root is filled in place while parsing, so it must outlive the builder.
  explicit Builder(Value& root) : root_(root) {}

  // The value callbacks return Put's pointer as a bool; it is never null, so parsing goes on.
  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(Value::number_integer_t v) { return Put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return Put(v); }
  bool number_float(Value::number_float_t v, const std::string&) { return Put(v); }
  bool string(std::string& v) { return Put(std::move(v)); }
  bool binary(Value::binary_t&) { return false; }

  bool start_object(size_t) { return Open(Value::object()); }
  bool start_array(size_t) { return Open(Value::array()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }

  bool key(std::string& k) {
    // Appending through the vector underneath ordered_json's object type passes by the duplicate
    // check in that type's own emplace. The null is a placeholder until the value arrives through
    // slot_.
    auto& pairs = static_cast<std::vector<std::pair<const std::string, Value>>&>(
        stack_.back()->get_ref<Value::object_t&>());
    pairs.emplace_back(std::move(k), nullptr);
    slot_ = &pairs.back().second;
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = "json: " + std::string(what);
    // Returning false makes sax_parse stop and report failure; Parse then picks up the text
    // through error().
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Stores a value where the parser now stands: as the root, at the end of the open array, or in
  // the slot of the last key. The address returned is that of the stored value, which Open needs
  // to fill a container in place.
  Value* Put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Value::array_t&>().push_back(std::move(v));
      return &top.get_ref<Value::array_t&>().back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool Open(Value v) {
    // Counts the containers now open, the root included: 10000 may be nested, and the next one
    // stops the parse.
    if (stack_.size() >= kMaxDepth) {
      error_ = "json: exceeded max depth";
      return false;
    }
    stack_.push_back(Put(std::move(v)));
    return true;
  }
  bool Close() {
    // slot_ may still point into the closed object. That does no harm, as a new key sets it again
    // before the next value of an enclosing object.
    stack_.pop_back();
    return true;
  }

  Value& root_;
  // The open containers, outermost first. The pointers stay valid because only the innermost
  // container grows; a parent can reallocate its elements only after the child has been popped.
  std::vector<Value*> stack_;
  Value* slot_ = nullptr;
  std::string error_;
};

char FoldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive key comparison. Besides ASCII case, the two non-ASCII
// letters that fold onto ASCII ones are honoured: KELVIN SIGN (U+212A) as
// "k" and LATIN SMALL LETTER LONG S (U+017F) as "s".
bool FoldEqual(std::string_view input_key, std::string_view key) {
  // The two indexes advance separately, since a folded letter takes more bytes in the input. With
  // KELVIN SIGN followed by "ey" against "key", i goes 0, 3, 4, 5 while j goes 0, 1, 2, 3, and
  // both reach their ends.
  size_t i = 0, j = 0;
  while (i < input_key.size() && j < key.size()) {
    char want = FoldASCII(key[j]);
    if (input_key.compare(i, 3, "\xe2\x84\xaa") == 0 && want == 'k') {
      i += 3;
    } else if (input_key.compare(i, 2, "\xc5\xbf") == 0 && want == 's') {
      i += 2;
    } else if (FoldASCII(input_key[i]) == want) {
      ++i;
    } else {
      return false;
    }
    ++j;
  }
  // Both must be used up, or a mere prefix would count as a match.
  return i == input_key.size() && j == key.size();
}

const char* TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

}  // namespace

// ---------------------------------------------------------------- writing

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<':
        case '>':
        case '&':
          out.append("\\u00").push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xf]);
          break;
        default:
          if (b < 0x20) {
            out.append("\\u00").push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xf]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      // An invalid byte is replaced, so the output stays valid UTF-8 but the original byte cannot
      // be read back.
      out.append("\\ufffd");
      ++i;
    } else if (r == 0x2028 || r == 0x2029) {
      // U+2028 and U+2029 are legal in JSON strings, but older JavaScript treats them as line ends
      // inside a literal.
      out.append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// Starts a field, with a comma before all but the first. Nothing checks for repeats: a key written
// twice appears twice.
void ObjectWriter::Key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendQuoted(out_, key);
  out_.push_back(':');
}

ObjectWriter& ObjectWriter::String(std::string_view key, std::string_view v) {
  Key(key);
  AppendQuoted(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::Bool(std::string_view key, bool v) {
  Key(key);
  out_.append(v ? "true" : "false");
  return *this;
}

ObjectWriter& ObjectWriter::Int(std::string_view key, int64_t v) {
  Key(key);
  out_.append(std::to_string(v));
  return *this;
}

// The json text goes in unescaped and unchecked, so it must be one complete JSON value.
ObjectWriter& ObjectWriter::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_.append(json);
  return *this;
}

ObjectWriter& ObjectWriter::Strings(std::string_view key,
                                    const std::optional<std::vector<std::string>>& v) {
  Key(key);
  AppendStrings(out_, v);
  return *this;
}

ObjectWriter& ObjectWriter::StringIfNotEmpty(std::string_view key, std::string_view v) {
  // The key is left out altogether; Object::String then leaves the reader's preset value in place.
  return v.empty() ? *this : String(key, v);
}

ObjectWriter& ObjectWriter::BoolIfTrue(std::string_view key, bool v) {
  return v ? Bool(key, v) : *this;
}

ObjectWriter& ObjectWriter::IntIfNotZero(std::string_view key, int64_t v) {
  return v != 0 ? Int(key, v) : *this;
}

ObjectWriter& ObjectWriter::StringsIfNotEmpty(std::string_view key,
                                              const std::optional<std::vector<std::string>>& v) {
  // Drops both an absent list and an empty one, which Strings would write as null and [].
  return (v && !v->empty()) ? Strings(key, v) : *this;
}

std::string ObjectWriter::Finish() {
  out_.push_back('}');
  std::string done = std::move(out_);
  // A moved-from string has no specified content, so the opening brace is put back here; the
  // writer can then start another object.
  out_ = "{";
  first_ = true;
  return done;
}

void AppendStrings(std::string& out, const std::optional<std::vector<std::string>>& v) {
  if (!v) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendQuoted(out, (*v)[i]);
  }
  out.push_back(']');
}

// Expects valid JSON and does not check it. With a two-space indent, {"a":[]} becomes three lines:
// the brace, "a": [] indented once, and the closing brace. The prefix follows each added line
// break, so the first line does not get it.
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool need_indent = false;  // an opening bracket was written; its first element is pending
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(prefix);
    for (int k = 0; k < depth; ++k) out.append(indent);
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (in_string) {
      out.push_back(c);
      // An escape is copied as a pair, so that \" does not end the string.
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    // The line break after an opening bracket waits until something other than a closing bracket
    // follows; only then is the container known to hold an element.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      newline();
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty: stays "{}" or "[]"
        } else {
          // The depth drops before the line break, which puts the closing bracket level with the
          // line that opened it.
          --depth;
          newline();
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- reading

struct Object::Impl {
  std::shared_ptr<const Value> root;  // keeps the document alive for every child
  const Value* node = nullptr;        // an object, or nullptr for the empty object
  std::string path;                   // "relay." for a child, for error texts

  // The value under key: the last exact match, else the first key that
  // matches case-insensitively; nullptr when there is none.
  const Value* Find(std::string_view key) const {
    if (node == nullptr || !node->is_object()) return nullptr;
    const auto& pairs = node->get_ref<const Value::object_t&>();
    // The first loop runs to the end so that a later duplicate wins: with "Name":1, "name":2,
    // "name":3, a search for "name" gives 3. With only "NAME":1 and "Name":2, the second loop
    // gives 1.
    const Value* exact = nullptr;
    for (const auto& [k, v] : pairs) {
      if (k == key) exact = &v;
    }
    if (exact != nullptr) return exact;
    for (const auto& [k, v] : pairs) {
      if (FoldEqual(k, key)) return &v;
    }
    return nullptr;
  }

  // For a string under "port" in the child "relay" that was to be an int64, the text ends in
  // "cannot unmarshal string into field relay.port of type int64".
  Error TypeError(const Value& v, std::string_view key, std::string_view type) const {
    std::string m = "json: cannot unmarshal ";
    m.append(TypeName(v)).append(" into field ").append(path).append(key);
    m.append(" of type ").append(type);
    return Error(std::move(m), ErrorKind::kInvalid);
  }

  Object Make(const Value* v, std::string child_path) const {
    Object o;
    // The shared root lets a child object outlive the one it came from.
    o.impl_->root = root;
    o.impl_->node = v;
    o.impl_->path = std::move(child_path);
    return o;
  }
};

Object::Object() : impl_(new Impl) {}
Object::~Object() { delete impl_; }
// A moved-from object holds no Impl. The getters test for that and treat each key as missing.
Object::Object(Object&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}
Object& Object::operator=(Object&& other) noexcept {
  if (this != &other) {
    delete impl_;
    impl_ = std::exchange(other.impl_, nullptr);
  }
  return *this;
}

Result<Object> Object::Parse(std::string_view text, bool whole) {
  try {
    std::string normal = Normalize(text);
    auto doc = std::make_shared<Value>();
    Builder builder(*doc);
    // Without whole, parsing stops after the first value and text behind it is not looked at.
    bool ok = Value::sax_parse(normal.begin(), normal.end(), &builder, Value::input_format_t::json,
                               /*strict=*/whole);
    if (!ok) {
      // The fallback covers a parse that stopped without the builder recording a reason.
      std::string m = builder.error().empty() ? "json: invalid input" : builder.error();
      return Fail(std::move(m), ErrorKind::kInvalid);
    }
    if (!doc->is_object() && !doc->is_null()) {
      return Fail(std::string("json: cannot unmarshal ") + TypeName(*doc) + " into value of type object",
                  ErrorKind::kInvalid);
    }
    Object o;
    // A document that is just null reads as an empty object. The node pointer has to be taken
    // before doc is moved into root, as doc is empty afterwards.
    o.impl_->node = doc->is_object() ? doc.get() : nullptr;
    o.impl_->root = std::move(doc);
    return o;
  } catch (const std::bad_alloc&) {
    return Fail("json: out of memory", ErrorKind::kInvalid);
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what(), ErrorKind::kInvalid);
  }
}

Result<void> Object::String(std::string_view key, std::string& out) const {
  const Value* v = impl_ ? impl_->Find(key) : nullptr;
  // Missing and null both succeed without touching out, so a caller's preset serves as the
  // default. The other getters do the same.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return tl::unexpected(impl_->TypeError(*v, key, "string"));
  out = v->get_ref<const Value::string_t&>();
  return {};
}

Result<void> Object::Bool(std::string_view key, bool& out) const {
  const Value* v = impl_ ? impl_->Find(key) : nullptr;
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return tl::unexpected(impl_->TypeError(*v, key, "bool"));
  out = v->get<bool>();
  return {};
}

Result<void> Object::Int(std::string_view key, int64_t& out) const {
  const Value* v = impl_ ? impl_->Find(key) : nullptr;
  if (v == nullptr || v->is_null()) return {};
  // nlohmann's is_number_integer is also true for unsigned values, hence the second test. Its
  // parser stores negative integers as signed and the rest as unsigned.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // 9223372036854775807 still fits; one more falls through to the error instead of wrapping to a
    // negative number.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return {};
    }
  }
  // Fractions, exponents and values beyond int64 all land here.
  return tl::unexpected(impl_->TypeError(*v, key, "int64"));
}

Result<void> Object::Strings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const Value* v = impl_ ? impl_->Find(key) : nullptr;
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return tl::unexpected(impl_->TypeError(*v, key, "list of strings"));
  // Filled on the side, so out keeps its old content when a later element has the wrong type.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Value& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty string and keeps its place: ["a",null] gives two entries.
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get_ref<const Value::string_t&>());
    } else {
      return tl::unexpected(impl_->TypeError(e, key, "string"));
    }
  }
  out = std::move(list);
  return {};
}

Result<void> Object::Child(std::string_view key, std::optional<Object>& out) const {
  const Value* v = impl_ ? impl_->Find(key) : nullptr;
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return tl::unexpected(impl_->TypeError(*v, key, "object"));
  // The path grows by the key as asked for, not as spelled in the input, so errors further down
  // name the full way to the field.
  out = impl_->Make(v, impl_->path + std::string(key) + ".");
  return {};
}

Result<void> Object::Children(std::string_view key, std::optional<std::vector<Object>>& out) const {
  const Value* v = impl_ ? impl_->Find(key) : nullptr;
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return tl::unexpected(impl_->TypeError(*v, key, "list of objects"));
  std::string child_path = impl_->path + std::string(key) + ".";
  std::vector<Object> list;
  list.reserve(v->size());
  for (const Value& e : *v) {
    if (e.is_null()) {
      // A null element becomes an empty object, so positions in the list still match the array.
      list.push_back(impl_->Make(nullptr, child_path));
    } else if (e.is_object()) {
      list.push_back(impl_->Make(&e, child_path));
    } else {
      return tl::unexpected(impl_->TypeError(e, key, "object"));
    }
  }
  out = std::move(list);
  return {};
}

}  // namespace emberlane::api::json
