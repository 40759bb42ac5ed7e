// Errors as values.
//
// An Error carries a message, the errors it wraps and an identity. The empty
// Error means "no error" and converts to false, so an operation that yields
// nothing but success or failure returns an Error:
//
//   if (auto err = WriteFileAtomic(path, data)) return Wrap(err, "state");
//
// Operations that yield a value return Result<T>. Identity survives wrapping:
// Is(Wrap(ErrCanceled, "sync"), ErrCanceled) holds. Typed errors (a status
// code, an errno) are made with Make() and found again with As<T>().
#pragma once

#include <fmt/format.h>

#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zarkel::base {

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // True when this is an error.
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text, including the texts of wrapped errors where the wrapping
  // put them. Empty for no error.
  const std::string& Message() const;

  // The errors this one wraps directly: one for Wrap, several for Join.
  std::span<const Error> Wrapped() const;

  // Same identity: one is a copy of the other (or both are no error).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  friend Error NewError(std::string message);
  friend Error WrapAs(Error cause, std::string message);
  friend Error Join(std::vector<Error> errs);
  friend bool Is(const Error& err, const Error& target);
  template <class T>
  friend Error Make(T value);
  template <class T>
  friend const T* As(const Error& err);
  static Error MakeTyped(std::shared_ptr<const void> payload, const std::type_info& type,
                         std::string message,
                         bool (*matches)(const void* payload, const Error& target));
  const void* FindTyped(const std::type_info& type) const;

  std::shared_ptr<const Rep> rep_;
};

template <class T>
using Result = std::expected<T, Error>;

// A fresh error with its own identity (Go's errors.New). Sentinel errors are
// package-level constants made with it.
Error NewError(std::string message);

// A fresh error with a formatted message that wraps nothing.
template <class... A>
Error Errorf(fmt::format_string<A...> format, A&&... args) {
  return NewError(fmt::format(format, std::forward<A>(args)...));
}

// "context: cause", wrapping cause. Returns no error when cause is none.
Error Wrap(Error cause, std::string_view context);

// An error whose text is exactly message and which wraps cause, for texts
// that place the cause elsewhere than at the end. No error when cause is none.
Error WrapAs(Error cause, std::string message);

// All given errors in one, their texts on separate lines; no error when
// every one is none.
Error Join(std::vector<Error> errs);

// Whether err or anything it wraps has the identity of target, or is a typed
// error whose Is(target) says so. Is(none, none) is true.
bool Is(const Error& err, const Error& target);

// An error carrying a typed value. T provides `std::string Message() const`
// and may provide `bool Is(const Error& target) const` to match sentinels.
template <class T>
Error Make(T value) {
  std::string message = value.Message();
  bool (*matches)(const void*, const Error&) = nullptr;
  if constexpr (requires(const T& t, const Error& e) {
                  { t.Is(e) } -> std::convertible_to<bool>;
                }) {
    matches = [](const void* p, const Error& target) {
      return static_cast<const T*>(p)->Is(target);
    };
  }
  return Error::MakeTyped(std::make_shared<const T>(std::move(value)), typeid(T),
                          std::move(message), matches);
}

// The first typed value of type T in err's chain, or nullptr. The pointer
// lives as long as err (or any copy of it).
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(err.FindTyped(typeid(T)));
}

// An operating-system failure: the operation, the path or address it was
// about (may be empty) and errno. Text: "op path: strerror" (Go's form).
struct OSError {
  std::string op;
  std::string path;
  int code = 0;

  std::string Message() const;
  bool Is(const Error& target) const;
};

// OSError for errno `code`.
Error Errno(std::string op, std::string path, int code);
// The errno carried by err's chain, or 0.
int ErrnoOf(const Error& err);

// Sentinels matched by OSError codes.
extern const Error ErrNotExist;    // ENOENT, ENOTDIR
extern const Error ErrExist;       // EEXIST, ENOTEMPTY
extern const Error ErrPermission;  // EACCES, EPERM

// The text, or "<nil>" for no error (for test output).
std::ostream& operator<<(std::ostream& os, const Error& err);

}  // namespace zarkel::base

template <>
struct fmt::formatter<zarkel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const zarkel::base::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? err.Message() : "<nil>", ctx);
  }
};
