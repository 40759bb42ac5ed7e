/*
 * Checks a program someone wants to share, tidies its settings, and builds the addresses it is
 * reached at. Input goes through NormalizeService, which stops at the first broken rule and
 * returns its message, or fills a fresh Service field by field. Target and Address read the forms
 * stored there: an empty host stands for this machine, a target port of 0 for the shared port, and
 * the scheme is lower case.
 */
#include <array>
#include <string>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"
#include "internal/control/control.h"

namespace zarkel::control {

namespace {

constexpr size_t kMaxServiceName = 40;
constexpr int64_t kStorePort = 41822;
constexpr int64_t kViewerPort = 41823;

// Hosts a shared program may live on: the private ranges and loopback.
const std::array<base::Prefix, 4>& PrivatePrefixes() {
  static const std::array<base::Prefix, 4> prefixes = {
      base::ParsePrefix("10.0.0.0/8").value(), base::ParsePrefix("172.16.0.0/12").value(),
      base::ParsePrefix("192.168.0.0/16").value(), base::ParsePrefix("127.0.0.0/8").value()};
  return prefixes;
}

// The words of s joined by single blanks.
std::string FoldBlanks(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && base::IsSpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !base::IsSpace(s[i])) i++;
    // Trailing blanks leave an empty word here, which must not add a space.
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

base::Error Refuse(std::string_view text) { return base::NewError(std::string(text)); }

}  // namespace

std::string Service::Target() const {
  std::string host = Host.empty() ? "127.0.0.1" : Host;
  int64_t port = TargetPort == 0 ? Port : TargetPort;
  // A colon marks an IPv6 address, which needs brackets to keep its own colons apart from the
  // port's: fd00::1 gives [fd00::1]:8080.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

std::string Service::Address(std::string_view host) const {
  std::string addr = std::string(host) + ":" + std::to_string(Port);
  if (Scheme == "http" || Scheme == "https") return Scheme + "://" + addr + "/";
  return addr;
}

base::Result<Service> NormalizeService(const Service& in) {
  Service s;
  s.Name = FoldBlanks(in.Name);
  if (s.Name.empty()) return std::unexpected(Refuse("give the program a name"));
  // Measured after folding, so surplus blanks do not count towards the limit; size() counts bytes,
  // not letters.
  if (s.Name.size() > kMaxServiceName) {
    return std::unexpected(Refuse("the name is too long (40 characters at most)"));
  }

  s.Port = in.Port;
  if (s.Port < 1 || s.Port > 65535) {
    return std::unexpected(Refuse("the port must be between 1 and 65535"));
  }
  if (s.Port == kStorePort || s.Port == kViewerPort) {
    return std::unexpected(Refuse("VELDOR Vrin uses that port itself"));
  }

  // Address compares the scheme exactly, so " HTTP " has to become "http" here.
  s.Scheme = base::ToLower(base::TrimSpace(in.Scheme));
  if (!s.Scheme.empty() && s.Scheme != "http" && s.Scheme != "https" && s.Scheme != "printer") {
    return std::unexpected(Refuse("the kind must be http, https, printer or empty"));
  }

  std::string_view host = base::TrimSpace(in.Host);
  if (!host.empty()) {
    auto addr = base::ParseAddr(host);
    if (!addr || !addr->Is4()) {
      return std::unexpected(
          Refuse("enter the office device's address as four numbers, like 192.168.1.50"));
    }
    bool inside = false;
    for (const auto& p : PrivatePrefixes()) inside = inside || p.Contains(*addr);
    if (!inside) {
      return std::unexpected(
          Refuse("only addresses on the office network can be shared (192.168.x.x, 10.x.x.x or "
                 "172.16\u201331.x.x)"));
    }
    // Loopback is left as an empty host, which Target turns into 127.0.0.1.
    if (!addr->IsLoopback()) s.Host = addr->String();
  }

  s.TargetPort = in.TargetPort;
  // 0 passes: it means the same port as Port.
  if (s.TargetPort < 0 || s.TargetPort > 65535) {
    return std::unexpected(Refuse("the device's port must be between 1 and 65535"));
  }
  // Port 80 with target port 80 is stored as 0, so both ways of saying it come out alike.
  if (s.TargetPort == s.Port) s.TargetPort = 0;
  return s;
}

}  // namespace zarkel::control
