#pragma once
// A file world for tests: the real calls of the Linux world (tests work in
// a temporary folder) with chosen calls failing with a chosen errno, waits
// that only add up the time they would take, and the process facts (own
// path, environment, accounts, uid, pid, tick) set by the test.

#include <functional>
#include <map>
#include <mutex>

#include "platform/files/linux_files.h"

namespace pellium::files {

class ScriptedFiles : public LinuxFiles {
 public:
  // Call names: "stat", "stat_follow", "free_bytes", "mkdir", "rename", "rename_replace", "unlink",
  // "rmdir", "list", "create", "write", "fsync", "close", "set_mtime",
  // "chmod", "chown", "access_write", "append", "read", "open_folder",
  // "real_path", "open_lock" ("open_folder_path" counts as "open_folder").
  // The descriptor-relative calls count under the name of
  // their path form ("create_at" as "create", "unlink_at" as "unlink" or
  // "rmdir", "rename_at" as "rename_replace" on its target, "fchmod" as
  // "chmod"...), with the path of the folder's descriptor joined to the name.
  // The call on a path that ends with `path_suffix` (for "write", "fsync"
  // and "close": the path of the open file) fails with `err`; after `skip`
  // matching calls that go through, `times` calls fail (-1: all of them).
  void fail(const std::string& call, const std::string& path_suffix, int err, int times = -1, int skip = 0);
  void clear_failures();
  // Matching calls made so far (whether they failed or not).
  int calls(const std::string& call, const std::string& path_suffix = "") const;

  void set_env(const std::string& name, std::optional<std::string> value);
  void set_user(const std::string& name, User u);
  void set_self_path(std::string p);
  void set_effective_uid(std::uint32_t uid);
  void set_current_folder(std::string f);
  // Every wait asked for, in milliseconds.
  std::vector<int> waits() const;
  // Called at every wait (a test may change the world there).
  void on_wait(std::function<void()> f);
  // Called once, right after the first "list" of a folder whose path ends
  // with `path_suffix` (a test may change the folder between its listing
  // and what is done with the names).
  void after_list(const std::string& path_suffix, std::function<void()> f);

  int stat(const std::string& path, Stat* out) override;
  int stat_follow(const std::string& path, Stat* out) override;
  // "free_bytes" fails as the rules say, else gives the figure set here
  // (the real one while none is set).
  int free_bytes(const std::string& path, std::uint64_t* out) override;
  void set_free_bytes(std::optional<std::uint64_t> bytes);
  int mkdir(const std::string& path) override;
  int rename(const std::string& from, const std::string& to) override;
  int rename_replace(const std::string& from, const std::string& to) override;
  int unlink(const std::string& path) override;
  int rmdir(const std::string& path) override;
  int list(const std::string& folder, std::vector<DirEntry>* out) override;
  int create(const std::string& path, int* fd) override;
  int write(int fd, const void* data, std::size_t n) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int set_mtime(const std::string& path, std::time_t t) override;
  int chmod(const std::string& path, std::uint32_t mode) override;
  int chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) override;
  int access_write(const std::string& path) override;
  int append(const std::string& path, std::string_view bytes) override;
  int read(const std::string& path, std::string* out) override;
  int open_folder_path(const std::string& path, int* fd) override;
  int create_new(const std::string& path, std::uint32_t mode, int* fd) override;
  int open_folder(int folder, const std::string& name, int* fd) override;
  int stat_at(int folder, const std::string& name, Stat* out) override;
  int list_at(int folder, std::vector<DirEntry>* out) override;
  int create_at(int folder, const std::string& name, std::uint32_t mode, int* fd) override;
  int read_at(int folder, const std::string& name, std::string* out) override;
  int open_lock_at(int folder, const std::string& name, int* fd) override;
  int unlink_at(int folder, const std::string& name, bool is_folder) override;
  int rename_at(int folder, const std::string& from, const std::string& to) override;
  int fchmod(int fd, std::uint32_t mode) override;
  int fchown(int fd, std::uint32_t uid, std::uint32_t gid) override;
  int set_mtime_fd(int fd, std::time_t t) override;
  int real_path(const std::string& path, std::string* out) override;
  std::string current_folder() override;
  std::string self_path() override;
  std::optional<std::string> env(const std::string& name) override;
  std::optional<User> user(const std::string& name) override;
  std::uint32_t effective_uid() override;
  std::uint32_t tick_ms() override;
  void wait_ms(int ms) override;

 private:
  struct Rule {
    std::string call, suffix;
    int err, times, skip;
  };
  // The errno the call fails with, or 0.
  int check(const std::string& call, const std::string& path);
  std::string open_path(int fd) const;
  // The path a descriptor-relative call names.
  std::string path_in(int folder, const std::string& name) const;
  void opened(int fd, const std::string& path);
  void run_after_list(const std::string& path);

  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::map<std::string, int> counts_;  // "call\npath" -> calls
  std::map<int, std::string> open_;    // fd -> path
  std::map<std::string, std::optional<std::string>> env_;
  std::map<std::string, User> users_;
  std::optional<std::string> self_;
  std::optional<std::string> cwd_;
  std::optional<std::uint32_t> uid_;
  std::optional<std::uint64_t> free_;
  std::vector<int> waits_;
  std::function<void()> on_wait_;
  std::vector<std::pair<std::string, std::function<void()>>> after_list_;
  std::uint32_t tick_ = 0x1a2b0000;
};

}  // namespace pellium::files
