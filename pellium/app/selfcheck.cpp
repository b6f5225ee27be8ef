/*
 * Turns the answer of selfcheck() into a JSON text and an exit code. _selfcheck builds the text
 * once and sends it to a file or to standard output; a failed write makes the code 1 even when the
 * check itself passed.
 */
#include "pellium/app/selfcheck.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "pellium/base/json.h"
#include "pellium/nowplaying/nowplaying.h"
#include "pellium/settings/tables.h"
#include "pellium/usage/tracker.h"

namespace pellium::app {

std::string selfcheck_report(bool ok, const std::string& info) {
  Json media = Json::object();
  media.set("ok", ok);
  media.set("info", info);
  Json report = Json::object();
  report.set("version", std::string(APP_VERSION));
  report.set("compiled", usage::COMPILED);
  report.set("media_controls", std::move(media));
  return dump_json(report, JsonStyle{1, ",", ": ", "\r\n", true});
}

int _selfcheck(const std::vector<std::string>& args) {
  std::unique_ptr<QCoreApplication> app;
  if (QCoreApplication::instance() == nullptr) {
    // Qt keeps references to argc and argv for as long as the application object lives, hence the
    // statics.
    static int argc = 1;
    static char name[] = "Pellium";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  const SelfCheck check = selfcheck();
  const std::string text = selfcheck_report(check.ok, check.info);
  const int code = check.ok ? 0 : 1;

  // The search starts after the program's own name, and the min keeps an empty list in range.
  auto at = std::find(args.begin() + std::min<std::size_t>(1, args.size()), args.end(), "--selfcheck");
  if (at != args.end() && at + 1 != args.end()) {
    std::ofstream out(*(at + 1), std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the stream is tested, so that a failure of the last flush counts too.
    out.close();
    return out ? code : 1;
  }
  const std::string line = text + "\r\n";
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::fflush(stdout) == 0;
  return written ? code : 1;
}

}  // namespace pellium::app
