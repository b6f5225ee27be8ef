/*
 * Loads the payload cabinet from the program's resources with libgcab, decodes and checks each
 * entry name, then lists the entries or extracts them. While extracting, libgcab calls on_file
 * before each file and the bytes reach Unpacker::take through the folder object from
 * unpack_target_new. One Unpacker holds the state of the file in progress: the next file's arrival
 * finishes the one before, and run_cabinet finishes the last. A failure leaves its message in the
 * job and stops the extraction.
 */
#include "installer/cabinet.h"

#include <libgcab.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "installer/engine.h"
#include "installer/resources.h"
#include "installer/unpack_target.h"
#include "platform/files/files.h"

namespace pellium::installer {

namespace {

constexpr std::uint32_t ATTR_EXEC = 0x40;
constexpr std::uint32_t ATTR_NAME_IS_UTF = 0x80;
constexpr std::uint16_t FLAG_NEXT_CABINET = 0x0002;
constexpr std::size_t BLOCK = 64 * 1024;

struct GObjectFree {
  void operator()(void* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// Characters 0x80..0x9F of Windows-1252 (0 where it has none).
constexpr char16_t CP1252_HIGH[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                      0x2039, 0x0152, 0, 0x017D, 0, 0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// Three bytes are enough: the caller passes byte values up to 0xFF or entries of CP1252_HIGH, all
// below 0x10000. The byte 0x80 becomes U+20AC and goes out as E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

struct Item {
  GCabFile* file;  // owned by the cabinet
  std::string name;  // checked, "\" separators
};

// Writes the files libgcab unpacks as their bytes come: the file callback
// finishes the file before and opens the next; the bytes between go out in
// blocks of BLOCK, the cancel flag read before each.
class Unpacker : public UnpackSink {
 public:
  Unpacker(PayloadJob& job, GCancellable* cancel) : job_(job), cancel_(cancel) {}
  ~Unpacker() override {
    if (fd_ >= 0) files::world()->close(fd_);
  }

  // The order matters: finish still needs the path, count and buffer of the file before, which
  // open overwrites.
  bool next(GCabFile* file) {
    if (failed_) return false;
    if (!finish()) return fail();
    if (!open(file)) return fail();
    return true;
  }
  // write_block empties the buffer on success, so each round has room for at least one byte. With
  // 60000 bytes waiting and 10000 arriving, 5536 fill the block, it is written, and 4464 stay for
  // the next one.
  bool take(const void* data, std::size_t n) override {
    if (failed_ || fd_ < 0) return fail();
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      std::size_t part = std::min(n, BLOCK - buffer_.size());
      buffer_.insert(buffer_.end(), p, p + part);
      p += part;
      n -= part;
      if (buffer_.size() == BLOCK && !write_block()) return fail();
    }
    return true;
  }
  // Finishes the file being written (the last one, after the unpack).
  bool finish() {
    // No open file counts as success, so the first call from next and a cabinet without files both
    // pass.
    if (fd_ < 0) return true;
    if (!buffer_.empty() && !write_block()) return false;
    auto world = files::world();
    int synced = world->fsync(fd_);
    // Set after the last write, since writing would move the modification time again.
    if (GDateTime* dt = gcab_file_get_date_time(file_)) {
      // The entry's time is a local wall-clock time (libgcab hands it over
      // as if it were UTC).
      std::tm tm{};
      tm.tm_year = g_date_time_get_year(dt) - 1900;
      tm.tm_mon = g_date_time_get_month(dt) - 1;
      tm.tm_mday = g_date_time_get_day_of_month(dt);
      tm.tm_hour = g_date_time_get_hour(dt);
      tm.tm_min = g_date_time_get_minute(dt);
      tm.tm_sec = g_date_time_get_second(dt);
      tm.tm_isdst = -1;
      std::time_t t = std::mktime(&tm);
      g_date_time_unref(dt);
      if (t != static_cast<std::time_t>(-1)) world->set_mtime_fd(fd_, t);
    }
    // Until here the file has the 0600 it was created with, so other ordinary users cannot open it
    // half written.
    world->fchmod(fd_, (gcab_file_get_attributes(file_) & ATTR_EXEC) ? 0755 : 0644);
    int closed = world->close(fd_);
    fd_ = -1;
    // Judged only now, with the descriptor closed and fd_ at -1, so that a failure leaves nothing
    // open. The count against the entry's size catches data that ended early.
    if (written_ != gcab_file_get_size(file_) || synced != 0 || closed != 0) {
      job_.error = format_wide("%s was not written completely.", path_.c_str());
      return false;
    }
    return true;
  }
  bool failed() const { return failed_; }

 private:
  // FALSE from the file callback only makes libgcab skip that file; cancelling is what stops the
  // whole extraction.
  bool fail() {
    failed_ = true;
    g_cancellable_cancel(cancel_);
    return false;
  }

  // Reads back the name that run_cabinet checked and set, so a file must have passed that loop
  // first.
  bool open(GCabFile* file) {
    auto world = files::world();
    std::string rel = gcab_file_get_extract_name(file);
    for (char& c : rel)
      if (c == '\\') c = '/';
    path_ = join_path(job_.target_folder, rel);
    file_ = file;
    written_ = 0;
    buffer_.clear();
    if (int e = create_folder_tree(parent_folder(path_))) {
      job_.error = format_wide("Could not create the folder for %s: %s", path_.c_str(), windows_error_text(e).c_str());
      return false;
    }
    // A new file only, never through a link: the folder is the install's
    // own fresh one, and anything already at the name means it is not.
    if (int e = world->create_new(path_, 0600, &fd_)) {
      fd_ = -1;
      job_.error = format_wide("Could not create %s: %s", path_.c_str(), windows_error_text(e).c_str());
      return false;
    }
    return true;
  }

  // Each failure closes the descriptor and resets fd_, so a later finish finds nothing open and
  // the first message stands.
  bool write_block() {
    auto world = files::world();
    if (job_.cancel_flag && job_.cancel_flag->load() != 0) {
      job_.error = "cancelled";
      world->close(fd_);
      fd_ = -1;
      return false;
    }
    if (int e = world->write(fd_, buffer_.data(), buffer_.size())) {
      job_.error = format_wide("Could not write %s: %s", path_.c_str(), windows_error_text(e).c_str());
      world->close(fd_);
      fd_ = -1;
      return false;
    }
    written_ += buffer_.size();
    job_.written_bytes += buffer_.size();
    buffer_.clear();
    if (job_.progress) job_.progress(job_.written_bytes, job_.total_bytes);
    return true;
  }

  PayloadJob& job_;
  GCancellable* cancel_;
  GCabFile* file_ = nullptr;  // the file being written (owned by the cabinet)
  std::string path_;
  int fd_ = -1;
  std::uint64_t written_ = 0;
  std::vector<std::uint8_t> buffer_;  // at most BLOCK bytes not yet written
  bool failed_ = false;
};

gboolean on_file(GCabFile* file, gpointer self) { return static_cast<Unpacker*>(self)->next(file) ? TRUE : FALSE; }

}  // namespace

// Splits at "\" only, so a caller must first turn "/" into it. "a\b" passes; "a\\b" and "a\" each
// yield an empty part and fail.
bool is_safe_entry_name(const std::string& name) {
  if (name.empty() || name.front() == '\\' || name.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = name.find('\\', start);
    std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

bool entry_name_text(const std::string& raw, std::uint32_t attributes, std::string& out) {
  out.clear();
  if (attributes & ATTR_NAME_IS_UTF) {
    // With the bit set there is no fallback: invalid UTF-8 fails the call.
    if (!g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr)) return false;
    out = raw;
  } else {
    for (unsigned char c : raw) {
      char32_t u = c;
      // Outside 0x80..0x9F a byte equals its Unicode code point, so 0xE9 stays U+00E9. Inside, the
      // table decides, and 0x81, which has no character, fails the name.
      if (c >= 0x80 && c < 0xA0) {
        u = CP1252_HIGH[c - 0x80];
        if (u == 0) return false;
      }
      append_utf8(out, u);
    }
  }
  return g_utf8_strlen(out.data(), static_cast<gssize>(out.size())) <= 1023;
}

bool run_cabinet(PayloadJob& job) {
  auto cab = find_resource(RES_PAYLOAD);
  if (cab.empty()) {
    job.error = "The setup program is damaged (no payload inside).";
    return false;
  }
  // The flags are two little-endian bytes at offset 30, hence the length test. Data too short or
  // without the signature is left for gcab_cabinet_load to judge.
  if (cab.size() >= 32 && std::memcmp(cab.data(), "MSCF", 4) == 0) {
    std::uint16_t flags = static_cast<std::uint16_t>(cab[30] | (cab[31] << 8));
    if (flags & FLAG_NEXT_CABINET) {
      job.error = "The setup program is damaged (the payload is incomplete).";
      return false;
    }
  }
  // With no destroy function the stream reads the resource bytes in place, without copying or
  // freeing them.
  GPtr<GInputStream> in(g_memory_input_stream_new_from_data(cab.data(), static_cast<gssize>(cab.size()), nullptr));
  GPtr<GCabCabinet> cabinet(gcab_cabinet_new());
  if (!in || !cabinet) {
    job.error = "Could not start the unpacker.";
    return false;
  }
  GError* raw_error = nullptr;
  // Takes over raw_error, so it is freed once. A message already set, such as "cancelled" or a
  // write error, says more than libgcab's code and is kept; -1 stands for no error object.
  auto unpack_error = [&] {
    std::unique_ptr<GError, ErrorFree> e(raw_error);
    raw_error = nullptr;
    if (job.error.empty())
      job.error = format_wide("The setup program is damaged (unpack error %d).", e ? e->code : -1);
    return false;
  };
  if (!gcab_cabinet_load(cabinet.get(), in.get(), nullptr, &raw_error)) return unpack_error();

  // Every name is read and checked before anything is listed or written.
  std::vector<Item> items;
  GPtrArray* folders = gcab_cabinet_get_folders(cabinet.get());
  for (guint i = 0; folders && i < folders->len; ++i) {
    auto* folder = static_cast<GCabFolder*>(g_ptr_array_index(folders, i));
    // The list's links are ours but the files in it are the cabinet's, so each way out frees the
    // list alone.
    GSList* list = gcab_folder_get_files(folder);
    for (GSList* l = list; l; l = l->next) {
      auto* file = static_cast<GCabFile*>(l->data);
      std::string name;
      if (!entry_name_text(gcab_file_get_name(file), gcab_file_get_attributes(file), name)) {
        g_slist_free(list);
        job.error = "The setup program is damaged (unreadable file name).";
        return false;
      }
      // Done before the check, so that "a/../b" is seen as three parts and refused for its "..".
      for (char& c : name)
        if (c == '/') c = '\\';
      if (!is_safe_entry_name(name)) {
        g_slist_free(list);
        job.error = "The setup program is damaged (bad file name).";
        return false;
      }
      gcab_file_set_extract_name(file, name.c_str());
      items.push_back(Item{file, name});
    }
    g_slist_free(list);
  }

  // Listing adds to the entries and the total without clearing them, so it expects a job with both
  // still empty.
  if (!job.unpack) {
    for (const auto& item : items) {
      std::uint64_t size = gcab_file_get_size(item.file);
      job.entries.push_back(PayloadEntry{item.name, size});
      job.total_bytes += size;
    }
    return true;
  }

  GPtr<GCancellable> cancel(g_cancellable_new());
  Unpacker unpacker(job, cancel.get());
  // Unpacked into our own folder object, so that the bytes stream through
  // the unpacker instead of piling up in memory a whole file at a time.
  GPtr<GFile> target(unpack_target_new(&unpacker, job.target_folder));
  bool ok = gcab_cabinet_extract(cabinet.get(), target.get(), on_file, nullptr, &unpacker, cancel.get(), &raw_error);
  // No further file arrives to finish the last one, so it is done here.
  if (ok && !unpacker.failed()) ok = unpacker.finish();
  if (!ok || unpacker.failed()) return unpack_error();
  if (raw_error) g_error_free(raw_error);
  return true;
}

}  // namespace pellium::installer
