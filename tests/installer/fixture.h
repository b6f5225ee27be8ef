#pragma once
// Shared pieces of the installer tests: a temporary folder, cabinets made
// in the test (with libgcab, or byte by byte for what libgcab will not
// write), and a fixture that puts every installer layer in its scripted
// world with the setup root in a temporary folder.

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "installer/engine.h"
#include "platform/dialogs/scripted_dialogs.h"
#include "platform/files/scripted_files.h"
#include "platform/lockers/scripted_lockers.h"
#include "platform/process/table_world.h"
#include "platform/registry/scripted_registry.h"

namespace pellium::installer::testing {

// A folder that is deleted with everything in it at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct CabFile {
  std::string name;  // as stored ("/" or "\" separators)
  std::string data;
  std::uint32_t attributes = 0x20;
  std::time_t mtime = 0;  // 0: now
};

// An MSZIP cabinet made by libgcab.
std::vector<std::uint8_t> make_cabinet(const std::vector<CabFile>& files);
// An uncompressed cabinet written byte by byte: any name bytes, any header
// flags (0x0002 adds a next cabinet's name).
std::vector<std::uint8_t> make_raw_cabinet(const std::vector<CabFile>& files, std::uint16_t flags = 0);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool exists(const std::string& path);
// Every file under the folder with its bytes, by relative path.
std::vector<std::pair<std::string, std::string>> tree(const std::string& folder);
std::uint32_t mode_of(const std::string& path);
// The owner of the path itself (a link's own).
std::uint32_t owner_of(const std::string& path);

// The scripted worlds and a setup root in a temporary folder: Program Files
// is <root>/opt, the entry lives in the scripted registry.
class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts over on an empty temporary root, for a table row of its own.
  void fresh_root();
  // Options of a run into <root>/opt/Orvane (no /D=).
  SetupOptions options(bool silent = true) const;
  std::string app() const { return tmp_.path() + "/opt/Orvane/App"; }
  std::string root() const { return tmp_.path() + "/opt/Orvane"; }
  std::string log() const;
  // The payload the install unpacks and the uninstaller it writes.
  void set_payload(const std::vector<CabFile>& files);
  static std::vector<CabFile> standard_payload();

  TempDir tmp_;
  std::shared_ptr<files::ScriptedFiles> files_ = std::make_shared<files::ScriptedFiles>();
  std::shared_ptr<lockers::ScriptedLockers> lockers_ = std::make_shared<lockers::ScriptedLockers>();
  std::shared_ptr<registry::ScriptedRegistry> registry_ = std::make_shared<registry::ScriptedRegistry>();
  std::shared_ptr<dialogs::ScriptedDialogs> dialogs_ = std::make_shared<dialogs::ScriptedDialogs>();
  std::shared_ptr<process::TableWorld> processes_ = std::make_shared<process::TableWorld>();
};

}  // namespace pellium::installer::testing
