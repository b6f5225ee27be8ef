/*
 * Answers process questions from in-memory maps and serves version resources through a nested
 * library that reads the same table. Setters and queries take one mutex, so a test may change the
 * table while other threads ask. A version lookup runs in order: ask for the size, fill a block of
 * that size, then search the block, which needs neither the table nor the lock. The counters
 * record calls, including those that fail.
 */
#include "platform/process/table_world.h"

#include <cstring>
#include <stdexcept>

namespace pellium::process {

VersionResource& VersionResource::describe(const std::string& lang_codepage, const std::u16string& text) {
  std::u16string units = text;
  // The terminator is pushed before the size is taken, so the reported length includes it:
  // "Editor" has 6 units and is stored with length 7.
  units.push_back(u'\0');
  strings["\\StringFileInfo\\" + lang_codepage + "\\FileDescription"] =
      Text{units, static_cast<std::uint32_t>(units.size())};
  return *this;
}

// The block this library writes is a list of records, each
//   u32 key bytes, key, u32 value bytes, u32 reported length, value bytes,
// ending with a key length of 0. A value is followed at once by the next
// record, so a reader that runs past its reported length reads the next
// record's key length (a non-zero unit) instead of a terminator.
class TableWorld::Library : public VersionLibrary {
 public:
  explicit Library(TableWorld* w) : w_(w) {}

  // Bytes go out in the machine's own order, matching the memcpy reads in VerQueryValueW; records
  // are packed without padding, so direct integer loads could be misaligned.
  static void put32(std::string& b, std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

  // Builds the block afresh from the resource at each call. With a translation of two words and no
  // strings it takes 40 bytes for that record (4 + 24 key + 8 + 4 value), 139 for the closing one
  // and 4 for the end mark: 183 in all.
  static std::string serialise(const VersionResource& r) {
    std::string b;
    auto record = [&](const std::string& key, const void* value, std::uint32_t bytes, std::uint32_t length) {
      put32(b, static_cast<std::uint32_t>(key.size()));
      b += key;
      put32(b, bytes);
      put32(b, length);
      b.append(static_cast<const char*>(value), bytes);
    };
    if (r.translation) {
      auto bytes = static_cast<std::uint32_t>(r.translation->size() * 2);
      record("\\VarFileInfo\\Translation", r.translation->data(), bytes, bytes);
    }
    // The byte count comes from the units really stored, while the length is passed on as the test
    // set it. The two may disagree, and the walk over records still works because it steps by
    // bytes.
    for (const auto& [key, text] : r.strings)
      record(key, text.units.data(), static_cast<std::uint32_t>(text.units.size() * 2), text.length);
    // A last record of its own, so that whatever value comes last is also
    // followed by a non-zero unit (a record's key length) and not by the end.
    record(std::string(127, '~'), "", 0, 0);
    put32(b, 0);
    return b;
  }

  // Gives 0 for a path without a resource. The size holds only until set_version changes that
  // path.
  std::uint32_t GetFileVersionInfoSizeW(const std::string& path, std::uint32_t* handle) const override {
    if (handle) *handle = 0;
    std::lock_guard lock(w_->mu_);
    auto it = w_->versions_.find(path);
    return it == w_->versions_.end() ? 0 : static_cast<std::uint32_t>(serialise(it->second).size());
  }

  bool GetFileVersionInfoW(const std::string& path, std::uint32_t, std::uint32_t size, void* block) const override {
    std::lock_guard lock(w_->mu_);
    // Counted before the lookup, so reads of unknown paths and reads with too small a size count
    // too.
    ++w_->version_reads_;
    auto it = w_->versions_.find(path);
    if (it == w_->versions_.end()) return false;
    std::string b = serialise(it->second);
    // Nothing is written unless the whole block fits; a resource that grew since the size call
    // ends here.
    if (size < b.size()) return false;
    std::memcpy(block, b.data(), b.size());
    return true;
  }

  // Walks the records from the start until the key matches exactly, case included. No block size
  // is passed in, so the end mark is what stops the walk: the block must have been filled by a
  // successful GetFileVersionInfoW.
  bool VerQueryValueW(const void* block, const std::string& sub_block, const void** buffer,
                      std::uint32_t* length) const override {
    const auto* p = static_cast<const char*>(block);
    for (;;) {
      std::uint32_t key_len;
      std::memcpy(&key_len, p, 4);
      if (key_len == 0) break;
      std::string key(p + 4, key_len);
      p += 4 + key_len;
      std::uint32_t bytes, len;
      std::memcpy(&bytes, p, 4);
      std::memcpy(&len, p + 4, 4);
      p += 8;
      if (key == sub_block) {
        *buffer = p;
        *length = len;
        return true;
      }
      // Steps by stored bytes, not by the reported length, to land on the next record's key
      // length.
      p += bytes;
    }
    *buffer = nullptr;
    *length = 0;
    return false;
  }

 private:
  TableWorld* w_;
};

void TableWorld::add(Pid pid, Pid parent, std::string path, std::optional<double> started) {
  add(pid, Process{parent, std::move(path), started, false});
}

void TableWorld::add(Pid pid, Process p) {
  std::lock_guard lock(mu_);
  // An existing entry with this id is replaced whole, which lets a test play the reuse of a
  // process id.
  procs_[pid] = std::move(p);
}

void TableWorld::remove(Pid pid) {
  std::lock_guard lock(mu_);
  procs_.erase(pid);
}

bool TableWorld::has(Pid pid) const {
  std::lock_guard lock(mu_);
  return procs_.count(pid) > 0;
}

void TableWorld::set_current_pid(Pid pid) {
  std::lock_guard lock(mu_);
  own_ = pid;
}

void TableWorld::set_snapshot_fails(bool fails) {
  std::lock_guard lock(mu_);
  snapshot_fails_ = fails;
}

void TableWorld::set_listing_fails(bool fails) {
  std::lock_guard lock(mu_);
  listing_fails_ = fails;
}

void TableWorld::set_version(const std::string& path, VersionResource res) {
  std::lock_guard lock(mu_);
  versions_[path] = std::move(res);
}

void TableWorld::set_version_library_missing(bool missing) {
  std::lock_guard lock(mu_);
  library_missing_ = missing;
}

int TableWorld::version_reads() const {
  std::lock_guard lock(mu_);
  return version_reads_;
}

int TableWorld::snapshots() const {
  std::lock_guard lock(mu_);
  return snapshots_;
}

int TableWorld::creation_reads() const {
  std::lock_guard lock(mu_);
  return creation_reads_;
}

Pid TableWorld::current_pid() {
  std::lock_guard lock(mu_);
  return own_;
}

std::optional<std::vector<SnapshotEntry>> TableWorld::snapshot() {
  std::lock_guard lock(mu_);
  ++snapshots_;
  if (snapshot_fails_) return std::nullopt;
  std::vector<SnapshotEntry> out;
  // The map is sorted by id, so entries come out in ascending order, as process_ids() also relies
  // on.
  for (const auto& [pid, p] : procs_) out.push_back({pid, p.parent});
  return out;
}

std::vector<Pid> TableWorld::process_ids() {
  std::lock_guard lock(mu_);
  if (listing_fails_) throw std::runtime_error("the process list cannot be read");
  std::vector<Pid> out;
  for (const auto& [pid, p] : procs_) out.push_back(pid);
  return out;
}

Fact<std::string> TableWorld::image_path(Pid pid) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return {Access::gone, {}};
  // A refusal hides the path even when the entry has one.
  if (it->second.path_denied) return {Access::denied, {}};
  return {Access::ok, it->second.path};
}

Fact<Pid> TableWorld::parent(Pid pid) {
  std::lock_guard lock(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return {Access::gone, 0};
  return {Access::ok, it->second.parent};
}

std::optional<double> TableWorld::creation_time(Pid pid) {
  std::lock_guard lock(mu_);
  ++creation_reads_;
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  // Empty for a process that is present but refuses its time, the same answer as for one that is
  // gone.
  return it->second.started;
}

ProcessHandle TableWorld::open(Pid pid) {
  std::lock_guard lock(mu_);
  // With -1 as descriptor the handle is valid but closes nothing when destroyed.
  return procs_.count(pid) ? ProcessHandle(pid, -1) : ProcessHandle();
}

const VersionLibrary* TableWorld::version_library() {
  std::lock_guard lock(mu_);
  if (library_missing_) return nullptr;
  // Made once and kept, so repeated calls give the same pointer. It refers back to this table, so
  // callers must not use it after the table is destroyed; setting the library missing later does
  // not invalidate pointers already given out.
  if (!library_) library_ = std::make_shared<Library>(this);
  return library_.get();
}

}  // namespace pellium::process
