// The JSON record codec.
//
// A record lists its keys once, in the order they are written:
//
//   template <> struct json::Record<Node> {
//     static constexpr std::string_view name = "Node";
//     static constexpr auto fields = std::tuple(
//         json::F("id", &Node::ID), json::F("endpoints", &Node::Endpoints, json::kOmitEmpty));
//   };
//
// Writing: keys in the listed order; keys marked kOmitEmpty are left out for
// "", 0, false, an empty list, an absent optional and the zero time; other
// empty lists are written as null, except an optional list that is present,
// which is written [] (absent: null); "<", ">", "&", U+2028 and U+2029 are
// escaped as \u003c and so on; invalid UTF-8 becomes U+FFFD.
//
// Reading: unknown keys are ignored; a key matches its field exactly, else
// without regard to ASCII letter case; null leaves a field as it is (an
// optional or a list becomes empty); integers must be whole numbers inside
// the field's range; invalid UTF-8 and a \u escape of half a surrogate pair
// become U+FFFD; nesting deeper than 10,000 is refused. Errors start with
// "json: ".
//
// Supported field types: bool, integers, std::string, Time, std::vector,
// std::optional, Value (kept as it is) and other records. A type with a text
// form of its own specialises Codec.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace zarkel::base::json {

using Value = nlohmann::ordered_json;

enum FieldFlags : unsigned {
  kNone = 0,
  kOmitEmpty = 1,
};

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  unsigned flags;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

// Specialised for every record type: `name` and `fields`.
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

// How one type is written and read. Specialise it for a type with its own
// text form; records and the built-in types are covered here.
//   static Value Encode(const T&);
//   static Error Decode(const Value&, T&, std::string_view where);
//   static bool Empty(const T&);
template <class T, class Enable = void>
struct Codec;

namespace detail {

Error TypeError(const Value& v, std::string_view where, std::string_view type);
Error ParseText(std::string_view text, Value& out);
std::string Dump(const Value& v, int indent);
bool KeyMatches(std::string_view json_key, std::string_view field_key, bool exact);

}  // namespace detail

template <>
struct Codec<bool> {
  static Value Encode(bool b) { return b; }
  static Error Decode(const Value& v, bool& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_boolean()) return detail::TypeError(v, where, "bool");
    out = v.get<bool>();
    return {};
  }
  static bool Empty(bool b) { return !b; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Value Encode(T n) { return n; }
  static Error Decode(const Value& v, T& out, std::string_view where) {
    if (v.is_null()) return {};
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(n);
        return {};
      }
    } else if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (std::in_range<T>(n)) {
        out = static_cast<T>(n);
        return {};
      }
    }
    return detail::TypeError(v, where, TypeName());
  }
  static bool Empty(T n) { return n == 0; }
  static std::string_view TypeName() {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 8   ? "int64"
             : sizeof(T) == 4 ? "int32"
             : sizeof(T) == 2 ? "int16"
                              : "int8";
    } else {
      return sizeof(T) == 8   ? "uint64"
             : sizeof(T) == 4 ? "uint32"
             : sizeof(T) == 2 ? "uint16"
                              : "uint8";
    }
  }
};

template <>
struct Codec<std::string> {
  static Value Encode(const std::string& s) { return s; }
  static Error Decode(const Value& v, std::string& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_string()) return detail::TypeError(v, where, "string");
    out = v.get<std::string>();
    return {};
  }
  static bool Empty(const std::string& s) { return s.empty(); }
};

template <>
struct Codec<Time> {
  static Value Encode(const Time& t) { return FormatRFC3339(t); }
  static Error Decode(const Value& v, Time& out, std::string_view where);
  static bool Empty(const Time& t) { return t.IsZero(); }
};

template <>
struct Codec<Value> {
  static Value Encode(const Value& v) { return v; }
  static Error Decode(const Value& v, Value& out, std::string_view) {
    out = v;
    return {};
  }
  static bool Empty(const Value& v) { return v.is_null(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Value Encode(const std::vector<T>& list) {
    if (list.empty()) return nullptr;
    return EncodeArray(list);
  }
  // Even when empty: "[]".
  static Value EncodeArray(const std::vector<T>& list) {
    Value out = Value::array();
    for (const auto& item : list) out.push_back(Codec<T>::Encode(item));
    return out;
  }
  static Error Decode(const Value& v, std::vector<T>& out, std::string_view where) {
    if (v.is_null()) {
      out.clear();
      return {};
    }
    if (!v.is_array()) return detail::TypeError(v, where, "list");
    out.clear();
    out.reserve(v.size());
    for (const auto& item : v) {
      T element{};
      if (auto err = Codec<T>::Decode(item, element, where)) return err;
      out.push_back(std::move(element));
    }
    return {};
  }
  static bool Empty(const std::vector<T>& list) { return list.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Value Encode(const std::optional<T>& o) {
    if (!o) return nullptr;
    if constexpr (requires { Codec<T>::EncodeArray(*o); }) return Codec<T>::EncodeArray(*o);
    return Codec<T>::Encode(*o);
  }
  static Error Decode(const Value& v, std::optional<T>& out, std::string_view where) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Codec<T>::Decode(v, *out, where);
  }
  static bool Empty(const std::optional<T>& o) { return !o || Codec<T>::Empty(*o); }
};

template <IsRecord T>
struct Codec<T> {
  static Value Encode(const T& record) {
    Value out = Value::object();
    std::apply([&](const auto&... field) { (EncodeField(out, record, field), ...); },
               Record<T>::fields);
    return out;
  }

  static Error Decode(const Value& v, T& out, std::string_view where) {
    if (v.is_null()) return {};
    if (!v.is_object()) return detail::TypeError(v, where, Record<T>::name);
    for (const auto& [key, value] : v.items()) {
      Error err;
      // An exact match wins over a match that differs in letter case.
      bool done = std::apply(
          [&](const auto&... field) {
            return (DecodeField(key, value, out, field, true, err) || ...);
          },
          Record<T>::fields);
      if (!done) {
        std::apply(
            [&](const auto&... field) {
              return (DecodeField(key, value, out, field, false, err) || ...);
            },
            Record<T>::fields);
      }
      if (err) return err;
    }
    return {};
  }

  static bool Empty(const T&) { return false; }

 private:
  // A field may belong to a base of T: a record that extends another lists
  // the base's keys with the base's member pointers.
  template <class B, class M>
    requires std::is_base_of_v<B, T>
  static void EncodeField(Value& out, const T& record, const Field<B, M>& field) {
    const M& value = record.*(field.member);
    if ((field.flags & kOmitEmpty) && Codec<M>::Empty(value)) return;
    out[std::string(field.key)] = Codec<M>::Encode(value);
  }

  template <class B, class M>
    requires std::is_base_of_v<B, T>
  static bool DecodeField(const std::string& key, const Value& value, T& out,
                          const Field<B, M>& field, bool exact, Error& err) {
    if (!detail::KeyMatches(key, field.key, exact)) return false;
    std::string where = std::string(Record<T>::name) + "." + std::string(field.key);
    err = Codec<M>::Decode(value, out.*(field.member), where);
    return true;
  }
};

// The value of v as JSON text, compact.
template <class T>
std::string Encode(const T& v) {
  return detail::Dump(Codec<T>::Encode(v), -1);
}

// The value of v as JSON text with two-space indentation (for files).
template <class T>
std::string EncodeIndent(const T& v) {
  return detail::Dump(Codec<T>::Encode(v), 2);
}

// Reads text into out (over what out already holds, as the rules above say).
template <class T>
Error DecodeInto(std::string_view text, T& out) {
  Value v;
  if (auto err = detail::ParseText(text, v)) return err;
  return Codec<T>::Decode(v, out, "");
}

// Reads text into a fresh T.
template <class T>
Result<T> Decode(std::string_view text) {
  T out{};
  if (auto err = DecodeInto(text, out)) return std::unexpected(err);
  return out;
}

// Reads JSON text into a Value (invalid UTF-8 replaced), or a "json: " error.
Result<Value> Parse(std::string_view text);

// A Value as compact JSON text with the escaping rules above.
std::string Dump(const Value& v);

}  // namespace zarkel::base::json
