#pragma once
// The JSON reader's index of the member names an object has read so far, so
// that a duplicate replaces its first value. Small objects (the common case)
// are searched in order; from SMALL members on, an open-addressing table of
// member positions keeps each look-up constant on average, where a search in
// order made an object of many keys quadratic to read. The table holds
// positions, not names: the members' texts move when their vector grows.
// Names are placed by a keyed hash (SipHash) whose key every process draws
// at random: a fixed hash lets a file or an answer hold names chosen to
// share their slots, which makes the reading quadratic again. One index
// serves one object on one thread; the key is made once, on any thread.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "pellium/base/json.h"

namespace pellium::json_detail {

// SipHash-2-4 of `name` under this process's random key.
std::uint64_t name_hash(std::string_view name);

class KeyIndex {
 public:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // The place of `key` among `members`, or NONE.
  std::size_t find(const Json::Object& members, std::string_view key) const {
    if (slots_.empty()) {
      for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].first == key) return k;
      return NONE;
    }
    for (std::size_t i = hash(key) & mask();; i = (i + 1) & mask()) {
      ++probes_;
      const std::size_t at = slots_[i];
      if (at == 0) return NONE;
      if (members[at - 1].first == key) return at - 1;
    }
  }

  // The last member of `members` is new.
  void added(const Json::Object& members) {
    if (members.size() < SMALL) return;
    if (members.size() * 2 > slots_.size()) {
      // Rebuild at four times the members: at most half full, so probes stay short.
      slots_.assign(std::bit_ceil(members.size() * 4), 0);
      for (std::size_t k = 0; k < members.size(); ++k) put(members, k);
    } else {
      put(members, members.size() - 1);
    }
  }

  // Slots of the table looked at so far, by look-ups and insertions: the
  // work of the reading, which keys chosen to collide would make quadratic.
  std::uint64_t probes() const { return probes_; }

 private:
  static constexpr std::size_t SMALL = 16;

  static std::size_t hash(std::string_view key) { return static_cast<std::size_t>(name_hash(key)); }
  std::size_t mask() const { return slots_.size() - 1; }
  void put(const Json::Object& members, std::size_t k) {
    std::size_t i = hash(members[k].first) & mask();
    for (++probes_; slots_[i] != 0; ++probes_) i = (i + 1) & mask();
    slots_[i] = k + 1;
  }

  std::vector<std::size_t> slots_;  // member position + 1; 0 is an empty slot
  mutable std::uint64_t probes_ = 0;
};

}  // namespace pellium::json_detail
