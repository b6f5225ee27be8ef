/*
 * Keeps one process-wide map from a number to a view of bytes, filled by the two setters and read
 * by find_resource, each under the same mutex. Lookups hand out a span into the block itself, not
 * a copy, so the bytes must outlive every reader.
 */
#include "installer/resources.h"

#include <map>
#include <memory>
#include <mutex>

namespace pellium::installer {

namespace {

struct Table {
  std::mutex mu;
  std::map<int, std::span<const std::uint8_t>> blocks;
  // Test copies; replaced blocks stay alive since earlier spans may still
  // point into them.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> owned;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void register_resource(int id, const std::uint8_t* data, std::size_t size) {
  std::lock_guard lock(table().mu);
  table().blocks[id] = std::span<const std::uint8_t>(data, size);
}

void set_resource(int id, std::vector<std::uint8_t> bytes) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  if (bytes.empty()) {
    // Only the map entry goes; an earlier copy stays in owned, so spans already handed out still
    // point at live bytes.
    t.blocks.erase(id);
    return;
  }
  t.owned.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(bytes)));
  t.blocks[id] = std::span<const std::uint8_t>(*t.owned.back());
}

std::span<const std::uint8_t> find_resource(int id) {
  std::lock_guard lock(table().mu);
  auto it = table().blocks.find(id);
  return it == table().blocks.end() ? std::span<const std::uint8_t>() : it->second;
}

}  // namespace pellium::installer
