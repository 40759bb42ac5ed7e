/*
 * Errors are shared pointers to constant nodes, with a null pointer meaning no error. The node's
 * address is the identity, so copies stay equal while two errors with the same text differ.
 * Wrapping and joining build new nodes that own their causes, and Is and FindTyped search the
 * resulting tree depth first, outermost node first. Typed errors also carry an erased value,
 * through which OSError matches the file sentinels by errno.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>
#include <ostream>

namespace zarkel::base {

struct Error::Rep {
  std::string message;
  std::vector<Error> wrapped;
  // The shared pointer keeps the deleter of the real type, so the value is destroyed properly
  // although its type is erased here.
  std::shared_ptr<const void> payload;
  const std::type_info* type = nullptr;
  // Null when the payload's type has no Is of its own.
  bool (*matches)(const void* payload, const Error& target) = nullptr;
};

const std::string& Error::Message() const {
  // Static because the function returns a reference, which must outlive the call even for an empty
  // Error.
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

std::span<const Error> Error::Wrapped() const {
  if (!rep_) return {};
  return rep_->wrapped;
}

Error NewError(std::string message) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  return Error(std::move(rep));
}

Error WrapAs(Error cause, std::string message) {
  if (!cause) return {};
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->wrapped.push_back(std::move(cause));
  return Error(std::move(rep));
}

Error Wrap(Error cause, std::string_view context) {
  if (!cause) return {};
  std::string message;
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  // The text must be complete before this call, since moving cause empties it. Context "sync" over
  // "context canceled" gives "sync: context canceled".
  return WrapAs(std::move(cause), std::move(message));
}

Error Join(std::vector<Error> errs) {
  auto rep = std::make_shared<Error::Rep>();
  for (auto& e : errs) {
    if (!e) continue;
    // The separator depends on the text so far, so leading errors with empty messages add no blank
    // line.
    if (!rep->message.empty()) rep->message += '\n';
    rep->message += e.Message();
    rep->wrapped.push_back(std::move(e));
  }
  if (rep->wrapped.empty()) return {};
  return Error(std::move(rep));
}

bool Is(const Error& err, const Error& target) {
  // Past this line both nodes exist, so the dereferences below need no further null checks.
  if (!err || !target) return !err && !target;
  if (err.rep_ == target.rep_) return true;
  if (err.rep_->matches && err.rep_->matches(err.rep_->payload.get(), target)) return true;
  for (const auto& w : err.rep_->wrapped) {
    if (Is(w, target)) return true;
  }
  return false;
}

Error Error::MakeTyped(std::shared_ptr<const void> payload, const std::type_info& type,
                       std::string message,
                       bool (*matches)(const void* payload, const Error& target)) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->payload = std::move(payload);
  rep->type = &type;
  rep->matches = matches;
  return Error(std::move(rep));
}

const void* Error::FindTyped(const std::type_info& type) const {
  if (!rep_) return nullptr;
  // The type must match exactly; a payload of a derived type is not found through its base. The
  // result is borrowed from the node.
  if (rep_->type && *rep_->type == type) return rep_->payload.get();
  for (const auto& w : rep_->wrapped) {
    if (const void* p = w.FindTyped(type)) return p;
  }
  return nullptr;
}

const Error ErrNotExist = NewError("file does not exist");
const Error ErrExist = NewError("file already exists");
const Error ErrPermission = NewError("permission denied");

std::string OSError::Message() const {
  std::string text = op;
  if (!path.empty()) text += " " + path;
  text += ": ";
  text += std::strerror(code);
  // Go's texts are lower-case sentences; strerror's start with a capital.
  size_t first = op.size() + (path.empty() ? 0 : path.size() + 1) + 2;
  // first is the index where the system text starts: "open /x: " has 4 + 3 + 2 = 9 characters, so
  // index 9 is lowered.
  if (first < text.size() && text[first] >= 'A' && text[first] <= 'Z') text[first] += 'a' - 'A';
  return text;
}

// Reached from the free Is through the node's matches pointer, which lets a wrapped errno match a
// sentinel it does not contain.
bool OSError::Is(const Error& target) const {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return target.SameAs(ErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return target.SameAs(ErrExist);
    case EACCES:
    case EPERM:
      return target.SameAs(ErrPermission);
    default:
      return false;
  }
}

Error Errno(std::string op, std::string path, int code) {
  return Make(OSError{std::move(op), std::move(path), code});
}

std::ostream& operator<<(std::ostream& os, const Error& err) {
  return os << (err ? err.Message() : "<nil>");
}

int ErrnoOf(const Error& err) {
  const OSError* os = As<OSError>(err);
  return os ? os->code : 0;
}

}  // namespace zarkel::base
