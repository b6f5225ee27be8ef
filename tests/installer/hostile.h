#pragma once
// The fixture of root's runs against a file world another user has
// prepared: the invoking user "alice" (uid 65534) with a home and desktop
// of her own, and a file only root may read or write, the target an
// attack aims at. Each case is laid out for real in the temporary root.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fixture.h"
#include "installer/install.h"

namespace pellium::installer::testing {

namespace fs = std::filesystem;

inline constexpr std::uint32_t OTHER = 65534;

class Hostile : public InstallerTest {
 public:
  void SetUp() override {
    InstallerTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to lay out another user's files";
    files_->set_env("SUDO_USER", "alice");
    files_->set_user("alice", files::User{OTHER, OTHER, home()});
    theirs(home());
    theirs(desktop_folder());
    // A file only root may read or write: what an attack aims at.
    write_file(secret(), "root's own");
    ::chmod(secret().c_str(), 0600);
  }
  std::string home() const { return tmp_.path() + "/alice"; }
  std::string desktop_folder() const { return home() + "/Desktop"; }
  std::string desktop_entry() const { return desktop_folder() + "/Pellium.Ring.desktop"; }
  std::string staging() const { return root() + "/App.installing"; }
  std::string secret() const { return tmp_.path() + "/secret"; }
  // A folder (made when missing) or file that belongs to the other user.
  void theirs(const std::string& path) {
    if (!exists(path)) fs::create_directories(path);
    ASSERT_EQ(::lchown(path.c_str(), OTHER, OTHER), 0) << path;
  }
  void link(const std::string& target, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    ::lchown(at.c_str(), OTHER, OTHER);
  }
  void expect_secret_untouched() {
    EXPECT_EQ(read_file(secret()), "root's own");
    EXPECT_EQ(mode_of(secret()), 0600u);
    EXPECT_EQ(owner_of(secret()), 0u);
  }
  SetupResult install() {
    InstallRequest request;
    SetupResult r = run_install(options(), request);
    message_ = request.message;
    return r;
  }
  std::string message_;
  using InstallerTest::tmp_;
};


}  // namespace pellium::installer::testing
