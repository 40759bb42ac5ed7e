/*
 * Parses Go-style command lines and converts their texts to typed values. Flags are registered
 * first, and the typed ones put their default into the caller's variable at once; Parse then finds
 * each flag by name and hands its text to Flag::Set, which converts it and writes through the
 * stored pointer. Bad input goes through fail, which prints the message with the usage and yields
 * a FlagExit. The caller owns the targets and must keep them alive while parsing.
 */
#include "internal/base/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "internal/base/text.h"

namespace zarkel::base {

namespace {

enum class Kind { kString, kBool, kInt, kUint, kFunc };

const Error errParse = NewError("parse error");
const Error errRange = NewError("value out of range");

// Sets the bit in which the two cases of an ASCII letter differ. Only letters land in 'a' to 'z',
// so range checks on the result are exact; digits come out unchanged.
char lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Underscores may only separate digits (or a base prefix and a digit), and
// only in texts whose base comes from their prefix.
bool underscoreOK(std::string_view s) {
  // The kind of the last character seen: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else. An underscore needs '0' before it and a digit after it,
  // so "0x_1" and "1_000" pass while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

// Takes the base from the prefix, so "0x1F" is 31 and "010" is 8. A lone "0" goes to the octal
// branch, leaves no digits and gives 0. "0x" is too short for the hex branch and fails there,
// because 'x' is no octal digit. Signs are rejected.
Result<uint64_t> ParseUint(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::unexpected(errParse);
  int base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return std::unexpected(errParse);
    }
    if (d >= base) return std::unexpected(errParse);
    // Tested before multiplying, since n * base + d would wrap silently. With n =
    // 1844674407370955161 in base 10, a digit 5 still fits and gives the maximum, while 6 does
    // not. The loop goes on after an overflow so that a bad character later in the text is
    // reported as a parse error instead.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    n = n * base + d;
  }
  // Checks the full text, because the rule depends on the prefix already cut from s.
  if (underscores && !underscoreOK(text)) return std::unexpected(errParse);
  if (overflow) return std::unexpected(errRange);
  return n;
}

Result<int64_t> ParseInt(std::string_view text, int64_t min, int64_t max) {
  std::string_view s = text;
  if (s.empty()) return std::unexpected(errParse);
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = ParseUint(s);
  if (!u) return std::unexpected(u.error());
  if (s.find('_') != std::string_view::npos && !underscoreOK(text)) {
    return std::unexpected(errParse);
  }
  // Magnitudes up to 2^63 fit the negative side of int64.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  if ((!negative && *u >= kLimit) || (negative && *u > kLimit)) return std::unexpected(errRange);
  // Negating in unsigned arithmetic avoids signed overflow: a magnitude of 2^63 stays 2^63 and
  // converts to the smallest int64.
  int64_t v = negative ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
  if (v < min || v > max) return std::unexpected(errRange);
  return v;
}

Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected(errParse);
}

std::string FlagExit::Message() const { return fmt::format("flag: exit status {}", code); }

// One registered flag of whichever kind. The kind decides what target is cast to, so the two must
// agree; the registering methods set them together. For kFunc the target is null and func receives
// the text.
struct FlagSet::Flag {
  Kind kind;
  std::string name;
  std::string help;
  std::string def_text;  // the default as its value is written
  void* target;
  std::function<Error(std::string_view)> func;  // kFunc only
  std::string type;                             // kFunc only: the usage's word for its values

  // The target is written only after the text has been converted, so a rejected value leaves the
  // earlier one in place.
  Error Set(std::string_view value) {
    switch (kind) {
      case Kind::kFunc:
        return func(value);
      case Kind::kString:
        *static_cast<std::string*>(target) = std::string(value);
        return {};
      case Kind::kBool: {
        auto b = ParseBool(value);
        if (!b) return b.error();
        *static_cast<bool*>(target) = *b;
        return {};
      }
      case Kind::kInt: {
        auto n = ParseInt(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
        if (!n) return n.error();
        *static_cast<int*>(target) = static_cast<int>(*n);
        return {};
      }
      case Kind::kUint: {
        auto n = ParseUint(value);
        if (!n) return n.error();
        *static_cast<uint64_t*>(target) = *n;
        return {};
      }
    }
    return {};
  }

  // Decides on the text whether Usage leaves the default out. A kFunc flag has an empty def_text,
  // so its default is never printed.
  bool DefaultIsZero() const {
    switch (kind) {
      case Kind::kString:
      case Kind::kFunc:
        return def_text.empty();
      case Kind::kBool:
        return def_text == "false";
      default:
        return def_text == "0";
    }
  }

  std::string_view TypeWord() const {
    switch (kind) {
      case Kind::kString:
        return "string";
      case Kind::kInt:
        return "int";
      case Kind::kUint:
        return "uint";
      case Kind::kFunc:
        return type;
      // A kBool flag needs no value, so the usage shows no word after its name.
      default:
        return "";
    }
  }
};

FlagSet::FlagSet(std::string name, std::function<void(std::string_view)> out)
    : name_(std::move(name)), out_(std::move(out)) {}

// Defined here because destroying the owned Flag objects needs the complete type.
FlagSet::~FlagSet() = default;

void FlagSet::String(std::string* target, std::string name, std::string def, std::string help) {
  *target = def;
  // The default was copied to the target above, so def can be moved into the flag now.
  flags_.push_back(std::make_unique<Flag>(
      Flag{Kind::kString, std::move(name), std::move(help), std::move(def), target}));
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string help) {
  *target = def;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Kind::kBool, std::move(name), std::move(help), def ? "true" : "false", target}));
}

void FlagSet::Int(int* target, std::string name, int def, std::string help) {
  *target = def;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Kind::kInt, std::move(name), std::move(help), std::to_string(def), target}));
}

void FlagSet::Uint(uint64_t* target, std::string name, uint64_t def, std::string help) {
  *target = def;
  flags_.push_back(std::make_unique<Flag>(
      Flag{Kind::kUint, std::move(name), std::move(help), std::to_string(def), target}));
}

void FlagSet::Func(std::string name, std::string help, std::function<Error(std::string_view)> fn,
                   std::string type) {
  flags_.push_back(std::make_unique<Flag>(Flag{Kind::kFunc, std::move(name), std::move(help), "",
                                               nullptr, std::move(fn), std::move(type)}));
}

void FlagSet::write(std::string_view text) const {
  if (out_) {
    out_(text);
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  // Sorts pointers only, which leaves flags_ in the order of registration.
  for (const auto& f : flags_) sorted.push_back(f.get());
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = fmt::format("Usage of {}:\n", name_);
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->TypeWord().empty()) line += " " + std::string(f->TypeWord());
    // A one-letter switch keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Indents the continuation lines of a multi-line help text like its first line.
    for (char c : f->help) line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    if (!f->DefaultIsZero()) {
      line += f->kind == Kind::kString ? fmt::format(" (default {})", Quote(f->def_text))
                                       : fmt::format(" (default {})", f->def_text);
    }
    text += line + "\n";
  }
  return text;
}

// The message goes to the output only; the returned error carries just exit status 2.
Error FlagSet::fail(std::string message) {
  write(message + "\n" + Usage());
  return Make(FlagExit{2});
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" or a text without a dash ends the flags and stays as the first remaining
    // argument, while "--" below ends them and is consumed.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(fail("bad flag syntax: " + s));
    }
    i++;
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so "-o=a=b" gives the value "a=b". In "-o=" the value is empty but
    // present, so the next argument is not taken for it.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it =
        std::find_if(flags_.begin(), flags_.end(), [&](const auto& f) { return f->name == name; });
    if (it == flags_.end()) {
      // Reached only when no flag of that name is registered, so a program can define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        write(Usage());
        return std::unexpected(Make(FlagExit{0}));
      }
      return std::unexpected(fail("flag provided but not defined: -" + name));
    }
    Flag& flag = **it;
    // A switch never takes the next argument: "-v false" sets v to true and leaves "false" as the
    // first remaining argument. Only "-v=false" turns it off.
    if (flag.kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (auto err = flag.Set(value)) {
        return std::unexpected(
            fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name, err)));
      }
      continue;
    }
    // The next argument is taken even if it starts with a dash, so "-n -5" passes "-5" to n.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return std::unexpected(fail("flag needs an argument: -" + name));
    // Flags handled before a failure keep their new values; nothing is rolled back.
    if (auto err = flag.Set(value)) {
      return std::unexpected(
          fail(fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err)));
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace zarkel::base
