/*
 * Puts a scripted layer over the real Linux file calls. A file operation works out the path it
 * acts on and passes it to check(), which counts the call and may give back an errno; only on 0
 * does the real call run, except that close() really closes first. Calls that take a descriptor
 * find their path in open_, which successful opens fill and close() empties. One mutex guards all
 * this state, and it is let go before a real call or a test's hook runs, so a hook may call back
 * into the same object.
 */
#include "platform/files/scripted_files.h"

namespace pellium::files {

namespace {
// Plain text match, not by path component: "b.txt" matches "/tmp/ab.txt" as well as "/tmp/b.txt".
// An empty suffix matches any path.
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}
}  // namespace

// Rules are kept in the order they were added, and the first one that is ready to fail decides the
// errno.
void ScriptedFiles::fail(const std::string& call, const std::string& path_suffix, int err, int times, int skip) {
  std::lock_guard lock(mu_);
  rules_.push_back(Rule{call, path_suffix, err, times, skip});
}

void ScriptedFiles::clear_failures() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

// Walks the whole count table, since a suffix may match several paths, and adds up their counts.
int ScriptedFiles::calls(const std::string& call, const std::string& path_suffix) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [key, count] : counts_) {
    // The first newline ends the call name, so a path that holds a newline itself stays whole.
    // Comparing the full name keeps "stat_follow" out of the count for "stat".
    auto nl = key.find('\n');
    if (key.compare(0, nl, call) == 0 && nl == call.size() && ends_with(key.substr(nl + 1), path_suffix)) n += count;
  }
  return n;
}

// With skip 1 and times 2, four matching calls give 0, err, err, 0.
int ScriptedFiles::check(const std::string& call, const std::string& path) {
  std::lock_guard lock(mu_);
  // Counted before the rules are looked at, so a call that is made to fail shows up in calls()
  // too.
  ++counts_[call + "\n" + path];
  for (auto& r : rules_) {
    if (r.call != call || !ends_with(path, r.suffix)) continue;
    // A skipped call uses up one skip of this rule, but later rules still see it and may fail it.
    // A rule placed after one that fails the call is not reached and keeps its counts.
    if (r.skip > 0) {
      --r.skip;
      continue;
    }
    // A spent rule stays in the list and lets later rules decide.
    if (r.times == 0) continue;
    // A negative count is never lowered, which is what makes -1 last until clear_failures().
    if (r.times > 0) --r.times;
    return r.err;
  }
  return 0;
}

// A descriptor that was not recorded gives an empty path, so only rules with an empty suffix can
// match it.
std::string ScriptedFiles::open_path(int fd) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(fd);
  return it == open_.end() ? std::string() : it->second;
}

// With descriptor 7 recorded as "/tmp/w", the name "a" gives "/tmp/w/a"; with AT_PATH the name is
// already the path. It locks through open_path(), so it must not be called with mu_ held: the
// mutex is not recursive.
std::string ScriptedFiles::path_in(int folder, const std::string& name) const {
  if (folder == AT_PATH) return name;
  return open_path(folder) + "/" + name;
}

// Overwrites any older entry, because the system hands out descriptor numbers again after they are
// closed.
void ScriptedFiles::opened(int fd, const std::string& path) {
  std::lock_guard lock(mu_);
  open_[fd] = path;
}

void ScriptedFiles::after_list(const std::string& path_suffix, std::function<void()> f) {
  std::lock_guard lock(mu_);
  after_list_.emplace_back(path_suffix, std::move(f));
}

// Runs at most one hook per listing, the oldest that matches; two hooks for the same folder fire
// on two successive listings.
void ScriptedFiles::run_after_list(const std::string& path) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    for (auto it = after_list_.begin(); it != after_list_.end(); ++it) {
      if (!ends_with(path, it->first)) continue;
      // Taken out and erased before it runs, so a listing made inside the hook cannot start it
      // again. The erase also invalidates the iterator, hence the break.
      hook = std::move(it->second);
      after_list_.erase(it);
      break;
    }
  }
  // Called without the lock, or a hook that uses this object would deadlock.
  if (hook) hook();
}

// An entry holding nullopt makes the variable read as unset even if the real environment has it; a
// name without an entry falls through to the real one.
void ScriptedFiles::set_env(const std::string& name, std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  env_[name] = std::move(value);
}
void ScriptedFiles::set_user(const std::string& name, User u) {
  std::lock_guard lock(mu_);
  users_[name] = std::move(u);
}
void ScriptedFiles::set_self_path(std::string p) {
  std::lock_guard lock(mu_);
  self_ = std::move(p);
}
void ScriptedFiles::set_effective_uid(std::uint32_t uid) {
  std::lock_guard lock(mu_);
  uid_ = uid;
}
void ScriptedFiles::set_current_folder(std::string f) {
  std::lock_guard lock(mu_);
  cwd_ = std::move(f);
}
std::vector<int> ScriptedFiles::waits() const {
  std::lock_guard lock(mu_);
  return waits_;
}
// Replaces the earlier hook; an empty function turns it off.
void ScriptedFiles::on_wait(std::function<void()> f) {
  std::lock_guard lock(mu_);
  on_wait_ = std::move(f);
}

int ScriptedFiles::stat(const std::string& path, Stat* out) {
  if (int e = check("stat", path)) return e;
  return LinuxFiles::stat(path, out);
}
int ScriptedFiles::stat_follow(const std::string& path, Stat* out) {
  if (int e = check("stat_follow", path)) return e;
  return LinuxFiles::stat_follow(path, out);
}
int ScriptedFiles::free_bytes(const std::string& path, std::uint64_t* out) {
  if (int e = check("free_bytes", path)) return e;
  {
    // The inner block frees the mutex before the real call below is made.
    std::lock_guard lock(mu_);
    if (free_) {
      *out = *free_;
      return 0;
    }
  }
  return LinuxFiles::free_bytes(path, out);
}
// nullopt brings back the real figure.
void ScriptedFiles::set_free_bytes(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mu_);
  free_ = bytes;
}
int ScriptedFiles::mkdir(const std::string& path) {
  if (int e = check("mkdir", path)) return e;
  return LinuxFiles::mkdir(path);
}
// Rules and counts go by the source path here, but by the target in rename_replace().
int ScriptedFiles::rename(const std::string& from, const std::string& to) {
  if (int e = check("rename", from)) return e;
  return LinuxFiles::rename(from, to);
}
int ScriptedFiles::rename_replace(const std::string& from, const std::string& to) {
  if (int e = check("rename_replace", to)) return e;
  return LinuxFiles::rename_replace(from, to);
}
int ScriptedFiles::unlink(const std::string& path) {
  if (int e = check("unlink", path)) return e;
  return LinuxFiles::unlink(path);
}
int ScriptedFiles::rmdir(const std::string& path) {
  if (int e = check("rmdir", path)) return e;
  return LinuxFiles::rmdir(path);
}
// A listing failed by a rule leaves the hook waiting. Otherwise the hook runs even if the real
// listing failed, and what it changes is not in `out`, which was filled before.
int ScriptedFiles::list(const std::string& folder, std::vector<DirEntry>* out) {
  if (int e = check("list", folder)) return e;
  int rc = LinuxFiles::list(folder, out);
  run_after_list(folder);
  return rc;
}
int ScriptedFiles::create(const std::string& path, int* fd) {
  if (int e = check("create", path)) return e;
  int rc = LinuxFiles::create(path, fd);
  // Only a successful create gives a descriptor worth recording.
  if (rc == 0) {
    std::lock_guard lock(mu_);
    open_[*fd] = path;
  }
  return rc;
}
// A rule fails the whole write before a single byte reaches the file.
int ScriptedFiles::write(int fd, const void* data, std::size_t n) {
  if (int e = check("write", open_path(fd))) return e;
  return LinuxFiles::write(fd, data, n);
}
int ScriptedFiles::fsync(int fd) {
  if (int e = check("fsync", open_path(fd))) return e;
  return LinuxFiles::fsync(fd);
}
int ScriptedFiles::close(int fd) {
  // Read first, as the entry is gone by the time check() needs the path.
  std::string path = open_path(fd);
  {
    std::lock_guard lock(mu_);
    // Erased before the real close: afterwards another thread's open could get the same number,
    // and its new entry would be lost.
    open_.erase(fd);
  }
  int rc = LinuxFiles::close(fd);
  // The rule is asked last, so a scripted failure still closes the descriptor and leaks nothing.
  // It also hides the real result.
  if (int e = check("close", path)) return e;
  return rc;
}
int ScriptedFiles::set_mtime(const std::string& path, std::time_t t) {
  if (int e = check("set_mtime", path)) return e;
  return LinuxFiles::set_mtime(path, t);
}
int ScriptedFiles::chmod(const std::string& path, std::uint32_t mode) {
  if (int e = check("chmod", path)) return e;
  return LinuxFiles::chmod(path, mode);
}
int ScriptedFiles::chown(const std::string& path, std::uint32_t uid, std::uint32_t gid) {
  if (int e = check("chown", path)) return e;
  return LinuxFiles::chown(path, uid, gid);
}
int ScriptedFiles::access_write(const std::string& path) {
  if (int e = check("access_write", path)) return e;
  return LinuxFiles::access_write(path);
}
int ScriptedFiles::append(const std::string& path, std::string_view bytes) {
  if (int e = check("append", path)) return e;
  return LinuxFiles::append(path, bytes);
}
int ScriptedFiles::read(const std::string& path, std::string* out) {
  if (int e = check("read", path)) return e;
  return LinuxFiles::read(path, out);
}
int ScriptedFiles::open_folder_path(const std::string& path, int* fd) {
  if (int e = check("open_folder", path)) return e;
  int rc = LinuxFiles::open_folder_path(path, fd);
  if (rc == 0) opened(*fd, path);
  return rc;
}
int ScriptedFiles::create_new(const std::string& path, std::uint32_t mode, int* fd) {
  if (int e = check("create", path)) return e;
  int rc = LinuxFiles::create_new(path, mode, fd);
  if (rc == 0) opened(*fd, path);
  return rc;
}
// The joined path serves both the check and the new entry, so folders opened one inside another
// build up full paths.
int ScriptedFiles::open_folder(int folder, const std::string& name, int* fd) {
  const std::string path = path_in(folder, name);
  if (int e = check("open_folder", path)) return e;
  int rc = LinuxFiles::open_folder(folder, name, fd);
  if (rc == 0) opened(*fd, path);
  return rc;
}
int ScriptedFiles::stat_at(int folder, const std::string& name, Stat* out) {
  if (int e = check("stat", path_in(folder, name))) return e;
  return LinuxFiles::stat_at(folder, name, out);
}
// Shares its rules, counts and after_list() hooks with list(), under the path recorded for the
// folder.
int ScriptedFiles::list_at(int folder, std::vector<DirEntry>* out) {
  const std::string path = open_path(folder);
  if (int e = check("list", path)) return e;
  int rc = LinuxFiles::list_at(folder, out);
  run_after_list(path);
  return rc;
}
int ScriptedFiles::create_at(int folder, const std::string& name, std::uint32_t mode, int* fd) {
  const std::string path = path_in(folder, name);
  if (int e = check("create", path)) return e;
  int rc = LinuxFiles::create_at(folder, name, mode, fd);
  if (rc == 0) opened(*fd, path);
  return rc;
}
int ScriptedFiles::read_at(int folder, const std::string& name, std::string* out) {
  if (int e = check("read", path_in(folder, name))) return e;
  return LinuxFiles::read_at(folder, name, out);
}
int ScriptedFiles::open_lock_at(int folder, const std::string& name, int* fd) {
  const std::string path = path_in(folder, name);
  if (int e = check("open_lock", path)) return e;
  int rc = LinuxFiles::open_lock_at(folder, name, fd);
  if (rc == 0) opened(*fd, path);
  return rc;
}
// The flag picks the rule name as well as the real action, so a rule for "unlink" leaves folder
// removal alone.
int ScriptedFiles::unlink_at(int folder, const std::string& name, bool is_folder) {
  if (int e = check(is_folder ? "rmdir" : "unlink", path_in(folder, name))) return e;
  return LinuxFiles::unlink_at(folder, name, is_folder);
}
// Matched by the target only; a rule written for the source name has no effect.
int ScriptedFiles::rename_at(int folder, const std::string& from, const std::string& to) {
  if (int e = check("rename_replace", path_in(folder, to))) return e;
  return LinuxFiles::rename_at(folder, from, to);
}
// Goes by the path the file was opened under. A later rename does not update open_, so rules must
// name the old path.
int ScriptedFiles::fchmod(int fd, std::uint32_t mode) {
  if (int e = check("chmod", open_path(fd))) return e;
  return LinuxFiles::fchmod(fd, mode);
}
int ScriptedFiles::fchown(int fd, std::uint32_t uid, std::uint32_t gid) {
  if (int e = check("chown", open_path(fd))) return e;
  return LinuxFiles::fchown(fd, uid, gid);
}
int ScriptedFiles::set_mtime_fd(int fd, std::time_t t) {
  if (int e = check("set_mtime", open_path(fd))) return e;
  return LinuxFiles::set_mtime_fd(fd, t);
}
// Rules match the path as given, not the resolved one.
int ScriptedFiles::real_path(const std::string& path, std::string* out) {
  if (int e = check("real_path", path)) return e;
  return LinuxFiles::real_path(path, out);
}

std::string ScriptedFiles::current_folder() {
  {
    std::lock_guard lock(mu_);
    if (cwd_) return *cwd_;
  }
  return LinuxFiles::current_folder();
}
std::string ScriptedFiles::self_path() {
  {
    std::lock_guard lock(mu_);
    if (self_) return *self_;
  }
  return LinuxFiles::self_path();
}
std::optional<std::string> ScriptedFiles::env(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = env_.find(name);
    // May be nullopt, which ends the lookup here with "not set".
    if (it != env_.end()) return it->second;
  }
  return LinuxFiles::env(name);
}
std::optional<User> ScriptedFiles::user(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(name);
    if (it != users_.end()) return it->second;
  }
  return LinuxFiles::user(name);
}
std::uint32_t ScriptedFiles::effective_uid() {
  {
    std::lock_guard lock(mu_);
    if (uid_) return *uid_;
  }
  return LinuxFiles::effective_uid();
}
// Moves only through wait_ms(), so elapsed time in a test is exactly the sum of its waits.
std::uint32_t ScriptedFiles::tick_ms() {
  std::lock_guard lock(mu_);
  return tick_;
}
// Never sleeps. The wait is recorded and the tick moved on before the hook runs, so the hook sees
// the time after the wait.
void ScriptedFiles::wait_ms(int ms) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    waits_.push_back(ms);
    // Unsigned arithmetic, so the tick wraps round to 0 past 32 bits.
    tick_ += static_cast<std::uint32_t>(ms);
    // Copied, not moved: it fires at every wait, and may itself call on_wait() while running.
    hook = on_wait_;
  }
  if (hook) hook();
}

}  // namespace pellium::files
