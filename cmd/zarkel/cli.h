// The command line of zarkel: what the commands share (flags that fill a
// daemon Config, the password prompt, the way to the local API, the usage
// and summary texts) and the command functions themselves. Each command
// takes the arguments after its word and returns an error; only Main turns
// results into exit codes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/flags.h"
#include "internal/base/time.h"
#include "internal/client/client.h"
#include "internal/client/local.h"
#include "internal/client/status.h"

namespace zarkel::cli {

using Args = std::span<const std::string>;
using base::FlagExit;
using base::FlagSet;

// The process-wide userspace switch of the common flags: the daemon this
// process runs uses a userspace network instead of a TUN device.
extern bool userspace;

// The common flags bound to cfg, plus the fields no flag changes
// (DefaultServerURL, IPEcho, UpdateURL).
void commonFlags(FlagSet& fs, client::Config& cfg);
// server, email, password, name.
void loginFlags(FlagSet& fs, client::Config& cfg);
// The status and feature commands' only common flag.
void localAPIFlag(FlagSet& fs, std::string* addr);
// Sets fs's flags wherever they stand among a command's words and returns
// the words in order: a word that begins with "-" (a lone "-" is a word)
// starts flags again, and after a lone "--" every argument is a word.
base::Result<std::vector<std::string>> parseArgs(FlagSet& fs, Args args);
// Refuses the words after the first max that a command takes: writes the
// first of them, the command's usage line and fs's usage to standard
// error and returns a FlagExit of status 2. No error when there are none.
base::Error refuseExtra(const FlagSet& fs, const std::vector<std::string>& words, size_t max,
                        std::string_view usage);
// parseArgs for a command that takes no words.
base::Error parseFlags(FlagSet& fs, Args args, std::string_view usage);
// ZARKEL_SERVER, empty when unset.
std::string installedServerURL();

// Installs the userspace hooks into cfg (SkipNetcfg, TUNFactory, VrinListen,
// VrinDial, VrinServiceDial). The hooks share one holder of the userspace network, which
// lives as long as the longest-lived copy of the hooks.
void applyUserspace(client::Config& cfg);

// Asks for the password on the terminal of in_fd (prompt and newline to
// out_fd) when cfg has an e-mail and no password. Fails with "--password is
// required when not running in a terminal" when in_fd is not a terminal;
// a read failure (also end of input before any character) is returned.
base::Error promptPassword(client::Config& cfg, int in_fd = 0, int out_fd = 2);

// Whether a service answers on a local API address. Only a refused
// connection means that none runs: one that accepts but does not answer
// GET /status with 200 within 2 s is running but not answering, and the
// commands must not act on its state folder behind its back. A host name
// the resolver does not know proves nothing either way.
enum class Presence { kAnswering, kAbsent, kNotAnswering, kUnknownHost };
Presence probeService(const client::Local& local);
// "the service is running but not answering"
extern const base::Error errNotAnswering;
// Why a command cannot go on: errNotAnswering, or that the address's host
// cannot be looked up.
base::Error unusable(Presence p, const client::Local& local);

// The texts the commands print (each ends in a newline).
std::string usageText();
std::string versionLine();
std::string summaryText(const client::Status& st);
// The status command's output for a running service's record; now times
// the handshakes, backup_line (may be empty) goes where the backup line
// belongs.
std::string statusText(const client::Status& st, base::Time now, const std::string& backup_line);
// "-" for a text that is empty after trimming, else the text.
std::string orDash(std::string_view s);
// Whole seconds as "4m7s", "1h0m3s", "0s".
std::string agoText(base::Duration d);

// The public server's and the via device's line of a status (no newline)
// (cmd_exit.cpp).
std::string exitLine(const client::Status& st, base::Time now);
std::string viaLine(const client::Status& st, base::Time now);
// The remote command's account of this PC's remote desktop (cmd_remote.cpp).
std::string remoteText(const client::Status& st);

// Where the commands read the time from: the system's clock, frozen in
// tests.
extern base::Clock* commandClock;

// Writes to standard output / standard error, ignoring write errors.
void out(std::string_view text);
void errOut(std::string_view text);

// The backup command's parts (cmd_backup.cpp): its arguments, and the
// texts it prints for a view (now times the last run) and a snapshot list.
struct BackupArgs {
  std::string local_api;
  std::string to;
  uint32_t source = 0;
  std::string word;               // now, snapshots, restore or empty
  std::vector<std::string> rest;  // the words after it
};
base::Result<BackupArgs> parseBackupArgs(Args args);
std::string backupLine(const client::BackupView& v, base::Time now);
std::string backupText(const client::BackupView& v, base::Time now);
// The running or last restore: a progress line while it runs, then its
// outcome with each file that failed or was held back.
std::string restoreText(const client::RestoreView& r);
std::string snapshotsText(const std::vector<backup::Snapshot>& list);
// s without control characters (C0, DEL and C1), as names and texts from
// the control server and peers are printed (output.cpp).
std::string printable(std::string_view s);

// The commands.
base::Error cmdBackup(Args args);
base::Error cmdUp(Args args);
base::Error cmdDown(Args args);
base::Error cmdDaemon(Args args);
base::Error cmdService(Args args);
base::Error cmdStatus(Args args);
base::Error cmdLogin(Args args);
base::Error cmdLogout(Args args);
base::Error cmdExit(Args args);
base::Error cmdVia(Args args);
base::Error cmdShare(Args args);

// The antivirus command (cmd_antivirus.cpp): a view as the command prints
// it; a time in the long date form, or "never" for the zero time.
base::Error cmdAV(Args args);
std::string avText(const client::AVView& v);
std::string whenText(base::Time t);
// The folder of `av scan FOLDER`: absolute against the current folder,
// without "." and ".." steps.
base::Result<std::string> avFolder(const std::string& folder);

// rename, update, debug (cmd_update.cpp); the update command's status
// lines, with "checked ... ago" counted from now.
base::Error cmdRename(Args args);
base::Error cmdUpdate(Args args);
base::Error cmdDebug(Args args);
std::string updateText(const client::UpdateStatus& s, base::Time now);
// What to do about an available update: the install command where the
// service can install it, else the download page.
std::string_view installAdvice(const client::UpdateStatus& s);
// Remote desktop (cmd_remote.cpp).
base::Error cmdRemote(Args args);
base::Error cmdRemoteAgent(Args args);

// The dispatcher: args without the program name; the exit status.
int Main(std::vector<std::string> args);

}  // namespace zarkel::cli
