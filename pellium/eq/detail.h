#pragma once
// Helpers shared by the editor's source files; not for use outside pellium/eq.

#include <QString>
#include <QStringList>

#include <algorithm>
#include <exception>

#include "pellium/eq/curve.h"

namespace pellium::eq::detail {

inline bool is_line(const QString& which) {
  for (auto k : CURVES)
    if (which == key(k)) return true;
  return false;
}

// The line keys of `keys`, in display order; all of them when none is.
inline QStringList in_order(const QStringList& keys) {
  QStringList out;
  for (auto k : CURVES)
    if (keys.contains(key(k))) out.push_back(key(k));
  if (out.isEmpty())
    for (auto k : CURVES) out.push_back(key(k));
  return out;
}

inline double clamp01(double v) { return std::min(1.0, std::max(0.0, v)); }
inline double hold_log(double lg) { return std::min(_log_max(), std::max(_log_min(), lg)); }

// Runs an event handler's body; the toolkit cannot carry an error out of a
// handler, so one is written to the log and the event ends there.
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    qWarning("Orvane: equaliser %s: %s", where, e.what());
  } catch (...) {
    qWarning("Orvane: equaliser %s: unknown error", where);
  }
}

}  // namespace pellium::eq::detail
