// The macOS engine: leaves malware protection to macOS itself (XProtect,
// Gatekeeper and the other tools it reads) and adds, through the optional
// command-line scanner, scans on request, quarantine and deletion. Compiled
// everywhere so that every reading and action is tested with recorded
// answers; chosen only on macOS (Default).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/antivirus/clam.h"
#include "internal/antivirus/engine.h"
#include "internal/antivirus/mac_read.h"
#include "internal/base/http.h"

namespace zarkel::antivirus {

struct MacOptions {
  // The engine's antivirus folder.
  std::string dir;
  // The scanner project's latest-release listing, its release downloads and
  // its definitions mirror (host name), and the signer identity expected on
  // its package, as pkgutil prints it (empty: every package is refused).
  std::string release_listing;
  std::string release_downloads;
  std::string definitions_mirror;
  std::string package_signer;
  // The largest package accepted.
  uint64_t package_cap = 600ull << 20;
  // Folders searched for the scanner, in order.
  std::vector<std::string> bin_dirs = {"/usr/local/clamav/bin", "/opt/homebrew/bin",
                                       "/usr/local/bin"};
  // The folder of users' homes.
  std::string users = "/Users";
  base::Runner* runner = nullptr;    // null: the system's
  base::Clock* clock = nullptr;      // null: the system's
  base::HTTPClient* http = nullptr;  // null: a default client
  std::function<unsigned()> euid;    // null: geteuid
};

// The settings' values for the real service.
MacOptions DefaultMacOptions(std::string dir);

class MacEngine final : public Engine,
                        public Capable,
                        public Doer,
                        public Named,
                        public HasScanner {
 public:
  explicit MacEngine(MacOptions options);
  // Stops and waits for a system-log read under way.
  ~MacEngine() override;
  MacEngine(const MacEngine&) = delete;
  MacEngine& operator=(const MacEngine&) = delete;

  base::Error EnableRealTime(const base::Context& ctx) override;
  base::Error RemoveThreats(const base::Context& ctx) override;
  base::Error Scan(const base::Context& ctx, std::string_view kind,
                   const std::string& path) override;
  base::Result<antivirus::Status> Status(const base::Context& ctx) override;
  base::Error Update(const base::Context& ctx) override;
  std::vector<std::string> Can() override;
  base::Error Do(const base::Context& ctx, std::string_view action) override;
  std::string Name() override { return "macOS built-in protection"; }
  std::string ScannerName() override { return "ClamAV"; }

  // The current scanner driver.
  std::shared_ptr<Clam> scanner();
  // Waits until no system-log read is under way (for tests).
  void WaitForLogRead();

  struct ToolAnswer {
    std::string out;
    bool ok = false;
  };
  // Runs a tool under ctx limited to `limit`, output and errors together.
  ToolAnswer toolFor(const base::Context& ctx, Duration limit, std::vector<std::string> argv);
  ToolAnswer tool(const base::Context& ctx, std::vector<std::string> argv);

 private:
  std::shared_ptr<Clam> findClam();
  void readScans(bool first);
  base::Error freshen(const base::Context& ctx, Clam& clam);
  base::Error install(const base::Context& ctx);
  base::Error firewall(const base::Context& ctx);
  std::string clamMacURL(const base::Context& ctx);
  base::Error download(const base::Context& ctx, const std::string& url, const std::string& file,
                       uint64_t cap);
  base::Error checkClamPkg(const base::Context& ctx, const std::string& file);

  MacOptions options_;
  base::Runner& runner_;
  base::Clock& clock_;
  std::unique_ptr<base::HTTPClient> own_http_;
  base::HTTPClient& http_;
  base::Context life_;
  base::CancelFunc stop_;

  std::mutex mu_;
  std::condition_variable idle_;
  std::shared_ptr<Clam> clam_;  // guarded by mu_
  Time scan_at_;                // guarded by mu_
  bool scan_busy_ = false;      // guarded by mu_
  Time last_scan_;              // guarded by mu_
  std::vector<Threat> found_;   // guarded by mu_; at most kXProtectKeep
  std::string offered_;         // guarded by mu_
  Time offer_at_;               // guarded by mu_
  std::thread log_reader_;      // guarded by mu_
};

// XProtect findings kept from the system log.
inline constexpr size_t kXProtectKeep = 50;

// Adds log findings to kept ones: a finding already kept (same ID and time)
// is not added again; an active finding with an inactive one of its ID
// detected at the same time or later turns inactive; over kXProtectKeep,
// the newest are kept (in the order they were added).
void MergeFindings(std::vector<Threat>& kept, const std::vector<Threat>& read);

// Whether macOS's privacy protection keeps this process out of the folder.
bool Blocked(const std::string& folder, unsigned euid);
// The error that asks for Full Disk Access to the folder.
base::Error ErrFullDisk(const std::string& folder);

}  // namespace zarkel::antivirus
