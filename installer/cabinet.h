#pragma once
// The payload cabinet the setup program carries: lists its entries with
// their sizes, or unpacks them into a folder, straight from the program's
// memory through libgcab, each file streamed to the disk as it comes. Every name is checked before any byte is written;
// the cancel flag is read before every block written; each file gets its
// entry's time and mode 0755 (executable bit 0x40) or 0644. Runs on one
// thread at a time (the window's listing, later the install worker).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pellium::installer {

struct PayloadEntry {
  std::string name;  // relative path, "\" between its parts
  std::uint64_t size = 0;
};

struct PayloadJob {
  bool unpack = false;
  std::string target_folder;
  std::vector<PayloadEntry> entries;  // filled when listing
  std::uint64_t total_bytes = 0;      // listing: the sum; unpacking: the progress denominator
  std::uint64_t written_bytes = 0;
  const std::atomic<int>* cancel_flag = nullptr;  // non-zero: stop before the next write
  std::function<void(std::uint64_t written, std::uint64_t total)> progress;
  std::string error;
};

// Lists or unpacks; on false `error` holds the message.
bool run_cabinet(PayloadJob& job);
// False for an empty name, one that begins with "\", holds ":" or has an
// empty, "." or ".." part.
bool is_safe_entry_name(const std::string& name);
// An entry's stored name as UTF-8: as it is when the name-is-UTF-8 bit
// (0x80) is set and it is valid UTF-8, else each byte as Windows-1252
// characters; false when it cannot be read or is longer than 1023
// characters.
bool entry_name_text(const std::string& raw, std::uint32_t attributes, std::string& out);

}  // namespace pellium::installer
