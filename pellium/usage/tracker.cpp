#include "pellium/usage/tracker.h"

namespace pellium::usage {

bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_int() && b.is_int() && !a.is_big_int() && !b.is_big_int()) return a.as_int() == b.as_int();
    if (a.is_big_int() || b.is_big_int()) return a.is_int() && b.is_int() ? a.int_digits() == b.int_digits() : false;
    return a.as_double() == b.as_double();
  }
  if (a.is_array() && b.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (!same_value(x[i], y[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    const auto& x = a.as_object();
    const auto& y = b.as_object();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i)
      if (x[i].first != y[i].first || !same_value(x[i].second, y[i].second)) return false;
    return true;
  }
  return a == b;
}

std::string source_name(const std::optional<audio::Source>& source) {
  if (!source || source->empty()) return "";
  if (source->kind == "app") return source->item;
  if (source->kind == "all" || source->kind == "device" || source->kind == "file") return source->kind;
  return "other";
}

}  // namespace pellium::usage
