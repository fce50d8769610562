// The one JSON codec of the project. Writing is done by hand so that key
// order, escaping and null-versus-empty lists are exact; reading uses
// nlohmann::json with the lenient matching rules of our records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/text.h"

namespace emberlane::api::json {

// Appends s as a JSON string: quotes, the standard escapes, control
// characters as \u00XX, <, >, & as \u003c \u003e \u0026, U+2028 and U+2029
// as \u2028 \u2029, and invalid UTF-8 bytes as \ufffd.
void AppendQuoted(std::string& out, std::string_view s);

using emberlane::DecodeRune;

// Appends a list of strings: null when absent, else an array (possibly []).
void AppendStrings(std::string& out, const std::optional<std::vector<std::string>>& v);

// Builds one compact JSON object, key by key.
class ObjectWriter {
 public:
  ObjectWriter& String(std::string_view key, std::string_view v);
  ObjectWriter& Bool(std::string_view key, bool v);
  ObjectWriter& Int(std::string_view key, int64_t v);
  ObjectWriter& Raw(std::string_view key, std::string_view json);  // an already encoded value
  ObjectWriter& Strings(std::string_view key, const std::optional<std::vector<std::string>>& v);
  // Same as above, but the key is left out when the value is empty.
  ObjectWriter& StringIfNotEmpty(std::string_view key, std::string_view v);
  ObjectWriter& BoolIfTrue(std::string_view key, bool v);
  ObjectWriter& IntIfNotZero(std::string_view key, int64_t v);
  ObjectWriter& StringsIfNotEmpty(std::string_view key, const std::optional<std::vector<std::string>>& v);
  std::string Finish();  // "{...}"

 private:
  void Key(std::string_view key);
  std::string out_ = "{";
  bool first_ = true;
};

// Re-indents compact JSON with a line feed and prefix before every element
// and one indent per nesting level; empty objects and arrays stay "{}"/"[]".
std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent);

// A parsed JSON object with the lookup rules of our records. Opaque handle
// over nlohmann::json so that heavy header stays out of widely included files.
class Object {
 public:
  // Parses text. mode kWhole requires exactly one value (with white space
  // around it); otherwise only the first value is read. The value must be
  // an object or null (null gives an empty object).
  static Result<Object> Parse(std::string_view text, bool whole);

  Object();
  ~Object();
  Object(Object&&) noexcept;
  Object& operator=(Object&&) noexcept;
  Object(const Object&) = delete;

  // Each reader leaves out untouched when the key is missing or null, and
  // fails when the value has another JSON type, with an error such as
  // "json: cannot unmarshal string into field relay.addrs of type string".
  // Key matching: exact first (the last one when a key is repeated), else
  // the first key that matches case-insensitively.
  Result<void> String(std::string_view key, std::string& out) const;
  Result<void> Bool(std::string_view key, bool& out) const;
  Result<void> Int(std::string_view key, int64_t& out) const;
  Result<void> Strings(std::string_view key, std::optional<std::vector<std::string>>& out) const;
  Result<void> Child(std::string_view key, std::optional<Object>& out) const;           // an object
  Result<void> Children(std::string_view key, std::optional<std::vector<Object>>& out) const;  // array of objects

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace emberlane::api::json
