// export_file: one export in one blocking call, waited for in a local
// event loop on the GUI thread.
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include <map>

#include "pellium/export/exporter.h"

namespace pellium::exporter {

namespace {
// The application object a caller without one gets; it stays for the rest
// of the process, as Qt allows only one.
void ensure_application() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static std::string arg0 = [] {
    std::string self;
    if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
      for (int c; (c = std::fgetc(f)) != EOF && c != 0;) self.push_back(static_cast<char>(c));
      std::fclose(f);
    }
    return self.empty() ? std::string("pellium") : self;
  }();
  static char* argv[] = {arg0.data(), nullptr};
  new QGuiApplication(argc, argv);  // never destroyed: the process keeps it
}
}  // namespace

std::string export_file(const std::string& song_path, const std::string& out_path, const Settings& settings,
                        double width, double height, double fps, bool include_audio,
                        std::function<std::optional<bool>(double)> progress, std::optional<double> max_seconds,
                        std::optional<HdrSpec> hdr, ExportParts parts) {
  ensure_application();
  FileExporter ex(song_path, out_path, &settings, width, height, fps, include_audio, max_seconds, nullptr,
                  std::move(hdr), std::move(parts));
  QEventLoop loop;
  std::map<std::string, std::string> result;
  std::optional<std::string> relay_error;
  QObject::connect(&ex, &FileExporter::progress, &ex, [&](double x) {
    if (!progress) return;
    std::optional<bool> answer;
    try {
      answer = progress(x);
    } catch (const std::exception& e) {
      // A callback that fails stops the export; its reason is kept.
      if (!relay_error) relay_error = std::string("Export failed: ") + e.what();
      answer = false;
    } catch (...) {
      if (!relay_error) relay_error = "Export failed: the progress callback failed";
      answer = false;
    }
    if (answer.has_value() && !*answer) ex.cancel(false);
  });
  auto end = [&](const char* key, const QString& text) {
    result.emplace(key, text.toStdString());
    loop.quit();
  };
  QObject::connect(&ex, &FileExporter::finished, &ex, [&](const QString& p) { end("path", p); });
  QObject::connect(&ex, &FileExporter::failed, &ex, [&](const QString& m) { end("error", m); });
  try {
    ex.start();
    if (result.empty()) loop.exec();
  } catch (...) {
    QObject::disconnect(&ex, nullptr, nullptr, nullptr);
    throw;
  }
  QObject::disconnect(&ex, nullptr, nullptr, nullptr);
  if (auto e = result.find("error"); e != result.end()) throw RecordError(relay_error.value_or(e->second));
  return result.at("path");
}

}  // namespace pellium::exporter
