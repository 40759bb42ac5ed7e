// For the package's tests: a runner answering from a table keyed on the
// argument vector, an interface table of made-up names and indexes, and a
// scratch folder.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/netcfg/netcfg.h"

namespace zarkel::netcfg {

using Argv = std::vector<std::string>;

struct Answer {
  std::string out;
  std::string err;
  // None: exit status 0. Otherwise what the runner reports: "exit status
  // 1", a start failure, the context's end.
  base::Error error;
};

inline base::Addr A(std::string_view s) { return *base::ParseAddr(s); }
inline base::Prefix P(std::string_view s) { return *base::ParsePrefix(s); }

// The argument vectors of several steps, in order.
inline std::vector<Argv> Concat(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline std::vector<Argv> Halves(const Argv (&h)[4]) { return {std::begin(h), std::end(h)}; }

// The public-server tunnel both backends' tables use.
inline ExitConfig Exit(Route via) {
  return {.Interface = "utun5",
          .Addr = P("10.64.0.2/32"),
          .MTU = 1280,
          .Endpoint = A("203.0.113.9"),
          .Via = via};
}

inline Answer Output(std::string out) { return {.out = std::move(out)}; }
inline Answer Exit1(std::string err) {
  return {.err = std::move(err), .error = base::NewError("exit status 1")};
}

// Records every command. An argument vector without an answer exits 1 with
// "fake: no answer", as a tool would that refuses what it was asked.
class FakeRunner : public base::Runner {
 public:
  void On(Argv argv, Answer a) { answers_[std::move(argv)] = std::move(a); }

  base::ProcessResult Run(const base::Context&, const base::Command& cmd) override {
    calls.push_back(cmd.argv);
    Answer a = Exit1("fake: no answer");
    if (auto it = answers_.find(cmd.argv); it != answers_.end()) a = it->second;
    base::ProcessResult res;
    res.error = a.error;
    res.exit_code = a.error ? 1 : 0;
    if (cmd.combine_output) {
      res.out = a.out + a.err;
    } else {
      res.out = a.out;
      res.err = a.err;
    }
    return res;
  }

  std::vector<Argv> calls;

 private:
  std::map<Argv, Answer> answers_;
};

class FakeInterfaces : public Interfaces {
 public:
  explicit FakeInterfaces(std::map<std::string, uint32_t> table) : table_(std::move(table)) {}

  base::Result<uint32_t> IndexOf(std::string_view name) const override {
    if (auto it = table_.find(std::string(name)); it != table_.end()) return it->second;
    return std::unexpected(base::NewError("route ip+net: no such network interface"));
  }
  base::Result<std::string> NameOf(uint32_t index) const override {
    for (const auto& [name, i] : table_) {
      if (i == index) return name;
    }
    return std::unexpected(base::NewError("route ip+net: no such network interface"));
  }

 private:
  std::map<std::string, uint32_t> table_;
};

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/netcfg-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zarkel::netcfg
