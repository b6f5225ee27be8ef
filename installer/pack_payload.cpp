// Packs the application folder into the payload cabinet at build time: one
// MSZIP folder of every file under the named items (files or folders,
// relative to the application folder; items that do not exist yet are left
// out), names with "\" between their parts, each entry's time its file's
// local modification time, the archive bit on every entry and 0x40 on
// executables. The cabinet is replaced only when its bytes change, so that
// an unchanged folder does not relink the setup program; a list of what it
// holds (names, sizes, times, modes) beside it skips the packing itself
// while the folder stays the same.
//
// pack_payload <out.cab> <application folder> <item>...
// An item "name=path" packs the file at path under the entry name.

#include <libgcab.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr guint32 ATTR_ARCH = 0x20;
constexpr guint32 ATTR_EXEC = 0x40;

struct Item {
  std::string name;  // the entry name, "/" between parts
  fs::path path;     // the file
};

void collect(const fs::path& base, const fs::path& rel, std::vector<Item>& out) {
  fs::path full = base / rel;
  if (fs::is_directory(full)) {
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(full)) children.push_back(rel / e.path().filename());
    std::sort(children.begin(), children.end());
    for (const auto& c : children) collect(base, c, out);
  } else if (fs::is_regular_file(full)) {
    out.push_back(Item{rel.generic_string(), full});
  }
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


bool add(GCabFolder* folder, const Item& item) {
  std::string name = item.name;
  std::replace(name.begin(), name.end(), '/', '\\');
  std::string full = item.path.string();
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) return false;
  GFile* gfile = g_file_new_for_path(full.c_str());
  GCabFile* file = gcab_file_new_with_file(name.c_str(), gfile);
  g_object_unref(gfile);
  GError* error = nullptr;
  if (!gcab_folder_add_file(folder, file, FALSE, nullptr, &error)) {
    std::fprintf(stderr, "pack_payload: %s: %s\n", full.c_str(), error->message);
    g_error_free(error);
    g_object_unref(file);
    return false;
  }
  // After adding: adding takes the file's own facts, which these replace.
  gcab_file_set_attributes(file, ATTR_ARCH | ((st.st_mode & 0111) ? ATTR_EXEC : 0));
  std::tm local{};
  ::localtime_r(&st.st_mtime, &local);
  // The cabinet keeps a wall-clock time; libgcab takes it as a UTC value.
  GDateTime* dt = g_date_time_new_utc(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                      local.tm_min, local.tm_sec);
  gcab_file_set_date_time(file, dt);
  g_date_time_unref(dt);
  g_object_unref(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: pack_payload <out.cab> <application folder> <item>...\n");
    return 2;
  }
  const std::string out = argv[1];
  const fs::path base = argv[2];
  std::vector<Item> files;
  for (int i = 3; i < argc; ++i) {
    std::string item = argv[i];
    if (auto eq = item.find('='); eq != std::string::npos) {
      fs::path path = item.substr(eq + 1);
      if (fs::is_regular_file(path)) files.push_back(Item{item.substr(0, eq), path});
      continue;
    }
    while (!item.empty() && item.back() == '/') item.pop_back();
    if (item.empty() || !fs::exists(base / item)) continue;
    collect(base, item, files);
  }
  // What the cabinet would hold; when the last packing held the same, the
  // folder is unchanged and packing it again (slow for a large folder) is
  // skipped.
  std::string manifest;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) continue;
    manifest += f.name + "\t" + std::to_string(st.st_size) + "\t" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + "\t" + std::to_string(st.st_mode) + "\n";
  }
  const std::string stamp = out + ".list";
  if (fs::exists(out) && fs::exists(stamp) && read_all(stamp) == manifest) {
    std::printf("payload: %zu files, unchanged\n", files.size());
    return 0;
  }
  GCabCabinet* cabinet = gcab_cabinet_new();
  GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
  bool ok = true;
  for (const auto& f : files) ok = add(folder, f) && ok;
  GError* error = nullptr;
  if (ok && !gcab_cabinet_add_folder(cabinet, folder, &error)) ok = false;
  const std::string tmp = out + ".tmp";
  if (ok) {
    GFile* target = g_file_new_for_path(tmp.c_str());
    GOutputStream* stream = G_OUTPUT_STREAM(g_file_replace(target, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &error));
    ok = stream && gcab_cabinet_write_simple(cabinet, stream, nullptr, nullptr, nullptr, &error);
    if (stream) {
      g_output_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    g_object_unref(target);
  }
  g_object_unref(folder);
  g_object_unref(cabinet);
  if (!ok) {
    std::fprintf(stderr, "pack_payload: %s\n", error ? error->message : "a file could not be added");
    if (error) g_error_free(error);
    std::remove(tmp.c_str());
    return 1;
  }
  if (fs::exists(out) && read_all(out) == read_all(tmp)) {
    std::remove(tmp.c_str());
  } else {
    fs::rename(tmp, out);
  }
  std::ofstream(stamp, std::ios::binary) << manifest;
  std::printf("payload: %zu files\n", files.size());
  return 0;
}
