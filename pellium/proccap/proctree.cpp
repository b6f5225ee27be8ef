/*
 * Finds the process that stands for a whole running program. One map of parents and executable
 * names is read from the system, and the climb from a process to its root looks only at that map,
 * so root_pid settles every climb against the same picture. No map is kept between calls. Start
 * times are read from the system only to break a tie between equally large trees.
 */
#include "pellium/proccap/proctree.h"

#include <QString>
#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace pellium::proccap {

std::string _lower(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  // Bytes below 0x80 are whole characters in UTF-8, so they can be lowered one by one; a single
  // higher byte sends the entire name through Qt's Unicode mapping.
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower().toStdString();
}

ProcessMap _proc_map() {
  auto w = process::world();
  auto snap = w->snapshot();
  std::unordered_map<Pid, Pid> parents;
  if (snap)
    for (const auto& e : *snap) parents[e.pid] = e.parent;
  std::vector<Pid> pids = w->process_ids();  // a list that cannot be read raises
  std::sort(pids.begin(), pids.end());
  ProcessMap m;
  for (Pid pid : pids) {
    auto image = w->image_path(pid);
    if (image.access == process::Access::gone) continue;  // ended while we read
    Pid parent = 0;
    if (snap) {
      // A process listed but absent from the snapshot, such as one started in between, gets parent
      // 0 and so becomes its own root.
      auto it = parents.find(pid);
      parent = it == parents.end() ? 0 : it->second;
    } else {
      auto p = w->parent(pid);
      if (p.access == process::Access::gone) continue;
      parent = p.access == process::Access::ok ? p.value : 0;
    }
    std::string exe = image.access == process::Access::ok ? process::file_name(image.value) : std::string();
    m.emplace(pid, ProcessInfo{parent, std::move(exe)});
  }
  return m;
}

Pid _root_in(const ProcessMap& m, Pid pid) {
  auto self = m.find(pid);
  const std::string name = self == m.end() ? std::string() : _lower(self->second.exe);
  // Parent links can form a loop once ids are reused. With 7 and 9 naming each other under one
  // name, a climb from 7 reaches 9, finds 7 already seen and returns 9.
  std::set<Pid> seen{pid};
  for (;;) {
    auto at = m.find(pid);
    Pid parent = at == m.end() ? 0 : at->second.parent;
    if (parent == 0 || seen.count(parent)) return pid;
    auto up = m.find(parent);
    if (up == m.end() || _lower(up->second.exe) != name) return pid;
    seen.insert(parent);
    pid = parent;
  }
}

process::ProcessHandle _walk_root(process::ProcessHandle proc) {
  Pid root = _root_in(_proc_map(), proc.pid());
  if (root == proc.pid()) return proc;
  auto h = process::world()->open(root);
  return h.valid() ? std::move(h) : std::move(proc);
}

std::string exe_key(std::string_view exe) {
  std::string key = _lower(exe);
  // The length test keeps a name that is just ".exe" from becoming an empty key.
  if (key.size() > 4 && key.ends_with(".exe")) key.resize(key.size() - 4);
  return key;
}

bool same_exe(std::string_view a, std::string_view b) { return exe_key(a) == exe_key(b); }

std::optional<Pid> root_pid(const std::string& exe, const std::vector<Pid>& prefer) {
  const std::string want = exe_key(exe);
  const ProcessMap m = _proc_map();
  // Counted roots in the order each was first counted.
  std::vector<std::pair<Pid, int>> counts;
  std::unordered_map<Pid, std::size_t> index;
  for (const auto& [pid, info] : m) {
    if (exe_key(info.exe) != want) continue;
    Pid r = _root_in(m, pid);
    // index holds each root's position in counts; emplace leaves an existing entry alone, so only
    // a new root takes the next position.
    auto [it, fresh] = index.emplace(r, counts.size());
    if (fresh) counts.emplace_back(r, 0);
    ++counts[it->second].second;
  }
  if (counts.empty()) return std::nullopt;

  if (!prefer.empty()) {
    std::set<Pid> hot;
    for (Pid p : prefer)
      if (m.count(p)) {
        Pid r = _root_in(m, p);
        if (index.count(r)) hot.insert(r);
      }
    // Preference narrows the candidates, and size still decides among those left. With trees of 5,
    // 3 and 1 processes and the last two preferred, the one with 3 wins.
    if (!hot.empty()) std::erase_if(counts, [&](const auto& c) { return !hot.count(c.first); });
  }

  int best = 0;
  for (const auto& c : counts) best = std::max(best, c.second);
  std::vector<Pid> tied;
  for (const auto& c : counts)
    if (c.second == best) tied.push_back(c.first);
  if (tied.size() == 1) return tied.front();

  Pid chosen = tied.front();
  double oldest = std::numeric_limits<double>::infinity();
  bool any = false;
  for (Pid r : tied) {
    // An unreadable start time counts as infinitely late, so a root with a known time beats it; if
    // none is known, the first counted stays chosen.
    double t = process_started(r).value_or(std::numeric_limits<double>::infinity());
    if (!any || t < oldest) {
      chosen = r;
      oldest = t;
      any = true;
    }
  }
  return chosen;
}

std::optional<double> process_started(Pid pid) { return process::world()->creation_time(pid); }

}  // namespace pellium::proccap
