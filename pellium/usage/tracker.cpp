#include "pellium/usage/tracker.h"

namespace pellium::usage {

std::string source_name(const std::optional<audio::Source>& source) {
  if (!source || source->empty()) return "";
  if (source->kind == "app") return source->item;
  if (source->kind == "all" || source->kind == "device" || source->kind == "file") return source->kind;
  return "other";
}

}  // namespace pellium::usage
