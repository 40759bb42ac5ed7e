// The engine of platforms without protection of their own (Linux): the
// command-line scanner alone, with its checks, scans, quarantine and
// definition updates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/antivirus/clam.h"
#include "internal/antivirus/engine.h"

namespace zarkel::antivirus {

struct ClamEngineOptions {
  // The engine's own folder: scanner state and quarantine.
  std::string dir;
  // The definitions folder; empty: the programs' own default.
  std::string db_dir;
  // Folders searched, in order, for "clamscan" (with "freshclam" beside it).
  std::vector<std::string> bin_dirs = {"/usr/bin", "/usr/local/clamav/bin", "/opt/homebrew/bin",
                                       "/usr/local/bin"};
  // Folders whose entries are users' homes.
  std::string homes = "/home";
  // Where definitions come from: absent, the updater's own configuration;
  // empty, nowhere (updates are refused); otherwise the mirror's host name,
  // written into a configuration of the engine's own.
  std::optional<std::string> definitions_mirror;
  base::Runner* runner = nullptr;  // null: the system's
  base::Clock* clock = nullptr;    // null: the system's
};

class ClamEngine final : public Engine, public Capable, public Named, public HasScanner {
 public:
  explicit ClamEngine(ClamEngineOptions options);

  base::Error EnableRealTime(const base::Context& ctx) override;
  base::Error RemoveThreats(const base::Context& ctx) override;
  base::Error Scan(const base::Context& ctx, std::string_view kind,
                   const std::string& path) override;
  base::Result<antivirus::Status> Status(const base::Context& ctx) override;
  base::Error Update(const base::Context& ctx) override;
  std::vector<std::string> Can() override;
  std::string Name() override { return "ClamAV"; }
  std::string ScannerName() override { return "ClamAV"; }

  Clam& clam() { return *clam_; }

 private:
  ClamEngineOptions options_;
  base::Clock& clock_;
  std::unique_ptr<Clam> clam_;
};

// The scanner's configuration on this platform: the first folder of
// bin_dirs that holds "clamscan", the programs' own definitions and updater
// configuration, the log and state in dir.
ClamConfig LinuxClamConfig(const ClamEngineOptions& options);

}  // namespace zarkel::antivirus
