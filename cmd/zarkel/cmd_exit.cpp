// The exit, via and share commands: public servers, another device's
// network, and sharing this device's connection, all through the service.
#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <string>
#include <string_view>

#include "cmd/zarkel/cli.h"
#include "internal/base/text.h"
#include "internal/control/control.h"

namespace zarkel::cli {

namespace {

// Keeps the cause in brackets, so a refused connection can be told from another failure, and wraps
// the original error under the new text.
base::Error notRunning(const base::Error& err) {
  return base::WrapAs(err, "VELDOR Vrin is not running (" + err.Message() + ")");
}

// The usage line of each command here.
std::string_view synopsis(std::string_view name) {
  // A name other than "exit" and "via" gets the share line, so a new command that uses withLocal
  // needs its own branch here.
  if (name == "exit") return "zarkel exit [list | ID | off]";
  if (name == "via") return "zarkel via [ID | off]";
  return "zarkel share on|off";
}

// Parses one command's flags and at most one word, and runs body with the
// local API client and the word (empty when there is none).
base::Error withLocal(std::string_view name, Args args,
                      const std::function<base::Error(client::Local&, const std::string&)>& body) {
  // Flags are parsed and extra words refused before the client is made, so a mistyped command is
  // answered without asking the service. An empty word selects the show form in each command; an
  // argument given as "" looks the same as none.
  FlagSet fs{std::string(name)};
  std::string addr;
  localAPIFlag(fs, &addr);
  auto words = parseArgs(fs, args);
  if (!words) return words.error();
  if (auto err = refuseExtra(fs, *words, 1, synopsis(name))) return err;
  client::Local local = client::NewLocal(addr);
  return body(local, words->empty() ? std::string() : std::string((*words)[0]));
}

// The status for a command's show form: without an answer the service is
// not running, whatever the cause.
base::Result<client::Status> shownStatus(client::Local& local) {
  // Used by the show forms only. The calls that change something or fetch the list return their
  // error as it came, without the "not running" text.
  auto st = local.GetStatus();
  if (!st) return std::unexpected(notRunning(st.error()));
  return st;
}

// Prints the line of the status a change answered.
base::Error printLine(const base::Result<client::Status>& st,
                      std::string (*line)(const client::Status&, base::Time)) {
  // Nothing is printed on an error; it goes back to the caller. The clock is read after the answer
  // has come, so ages such as "handshake 7s ago" are counted up to the moment of printing.
  if (!st) return st.error();
  out(line(*st, base::Time::Now()) + "\n");
  return {};
}

// Gives text such as "Berlin, Germany (id 12)". City and country pass through printable because
// they come from outside and go to a terminal.
std::string place(const control::Exit& e) {
  return fmt::format("{}, {} (id {})", printable(e.City),
                     printable(control::CountryName(e.CountryCode)), e.ID);
}

// The whole text as a number of type T in decimal; a leading "+" is taken
// when T is signed.
template <class T>
std::optional<T> decimal(std::string_view s) {
  // from_chars takes a leading minus for signed types but no plus, so "+12" needs the sign removed
  // first. For an unsigned T both "+5" and "-1" are refused.
  if constexpr (std::is_signed_v<T>) {
    if (s.starts_with('+')) s.remove_prefix(1);
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that doesn't fit: "12a" would give 12 with `end` on
  // the "a", so the whole text must have been used. A number too large for T, such as 4294967296
  // for uint32_t, sets ec and is refused, not wrapped.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string exitLine(const client::Status& st, base::Time now) {
  if (!st.Exit) return "public server: off (normal internet connection)";
  const client::ExitStatus& x = *st.Exit;
  std::string where = place(x.Location);
  // The order of these checks decides the line: an error wins even while Connected or Running is
  // set, and Connected is looked at before Running, since both can be true at once.
  if (!x.Error.empty()) {
    return fmt::format("public server: {} \u2014 not connected: {}", where, printable(x.Error));
  }
  if (x.Connected) {
    return fmt::format("public server: {} \u2014 connected via {}, handshake {} ago, rx {} tx {}",
                       where, printable(x.Endpoint), agoText(now.Sub(x.LastHandshake)),
                       base::HumanSize(x.RxBytes), base::HumanSize(x.TxBytes));
  }
  if (x.Running) {
    return fmt::format("public server: {} \u2014 connecting via {}", where, printable(x.Endpoint));
  }
  return fmt::format("public server: {} \u2014 waiting for the network to connect", where);
}

std::string viaLine(const client::Status& st, base::Time now) {
  if (!st.Via) return "network: this PC's own internet connection";
  const client::ViaStatus& v = *st.Via;
  std::string name = printable(v.Device.Name);
  if (!v.Error.empty()) {
    return fmt::format("network: {} \u2014 not in use: {}", name, printable(v.Error));
  }
  // Connected counts only together with Active. Active alone means a handshake is still awaited,
  // and with neither the device is merely chosen.
  if (v.Active && v.Connected) {
    return fmt::format(
        "network: using {} ({}) \u2014 connected for {}, downloaded {}, uploaded {}, handshake {} "
        "ago",
        name, printable(v.Device.IP), agoText(now.Sub(v.Since)), base::HumanSize(v.RxBytes),
        base::HumanSize(v.TxBytes), agoText(now.Sub(v.LastHandshake)));
  }
  if (v.Active) {
    return fmt::format("network: using {} ({}) \u2014 waiting for a handshake", name,
                       printable(v.Device.IP));
  }
  return fmt::format("network: {} chosen \u2014 waiting for the network to connect", name);
}

base::Error cmdExit(Args args) {
  return withLocal("exit", args, [](client::Local& local, const std::string& word) -> base::Error {
    if (word.empty()) return printLine(shownStatus(local), exitLine);
    // Id 0 is how the service is told to use no public server.
    if (word == "off") return printLine(local.SetExit(0, "", ""), exitLine);
    if (word == "list") {
      auto list = local.Exits();
      if (!list) return list.error();
      // Tabs separate the columns for Tabulate. printable drops tabs from the names, so a city
      // can't add a column.
      std::string table = "ID\tCOUNTRY\tCITY\n";
      for (const auto& e : *list) {
        table += fmt::format("{}\t{}\t{}\n", e.ID, printable(control::CountryName(e.CountryCode)),
                             printable(e.City));
      }
      out(base::Tabulate(table));
      return {};
    }
    auto id = decimal<int64_t>(word);
    if (!id) {
      return base::Errorf("unknown exit command {} (use list, off or a location id)",
                          base::Quote(word));
    }
    // SetExit takes the country code and city along with the id, so the list is fetched to look
    // them up. It also turns an unknown id into a clear message before any change is made.
    auto list = local.Exits();
    if (!list) return list.error();
    // Points into `list`, which must stay alive and unchanged until SetExit has read the entry.
    const control::Exit* pick = nullptr;
    for (const auto& e : *list) {
      if (e.ID == *id) pick = &e;  // the last one carrying the id
    }
    // A typed 0 is refused even if the list held such an id, because SetExit would take it as
    // "off".
    if (!pick || *id == 0) {
      return base::Errorf("no location with id {}; run: zarkel exit list", *id);
    }
    return printLine(local.SetExit(pick->ID, pick->CountryCode, pick->City), exitLine);
  });
}

base::Error cmdVia(Args args) {
  return withLocal("via", args, [](client::Local& local, const std::string& word) -> base::Error {
    if (word.empty()) {
      // The status is kept here instead of going straight to printLine, because the devices below
      // the line come from the same answer.
      auto st = shownStatus(local);
      if (!st) return st.error();
      std::string text = viaLine(*st, base::Time::Now()) + "\n";
      for (const auto& p : st->Peers) {
        // Only devices that share their network are offered, with the id to give to `zarkel via`.
        if (p.ShareNet) {
          text += fmt::format("  {}\t{}\t{}\n", p.ID, printable(p.Name), printable(p.IP));
        }
      }
      out(text);
      return {};
    }
    // "off" becomes 0, and a typed 0 means the same. Unlike the exit command, other ids go to the
    // service without being looked up first.
    std::optional<uint32_t> id = word == "off" ? 0 : decimal<uint32_t>(word);
    if (!id) {
      return base::Errorf("unknown via command {} (use a device id from `zarkel via`, or off)",
                          base::Quote(word));
    }
    return printLine(local.SetVia(*id), viaLine);
  });
}

base::Error cmdShare(Args args) {
  return withLocal("share", args, [](client::Local& local, const std::string& word) -> base::Error {
    if (word.empty()) {
      auto st = shownStatus(local);
      if (!st) return st.error();
      if (st->Share.Enabled) {
        out(fmt::format(
            "sharing: on \u2014 other devices may use this PC's network ({} connections now, {} "
            "in total)\n",
            st->Share.Flows, st->Share.Total));
      } else {
        out("sharing: off\n");
      }
      return {};
    }
    // Checked before the call, so that a word other than "on" doesn't count as "off". A change
    // that succeeds prints nothing here.
    if (word != "on" && word != "off") return base::NewError("usage: zarkel share on|off");
    return local.SetShare(word == "on");
  });
}

}  // namespace zarkel::cli
