/*
 * Builds the surroundings of an installer test and reads back what a run left on disk. SetUp
 * points the setup root at the temporary folder, installs the scripted worlds and then loads the
 * payload and uninstaller as resources; TearDown takes them all out again, because they are set
 * through global functions and would otherwise reach the next test. Payloads come from one of two
 * cabinet builders, one using libgcab and one laying out the bytes itself. The file helpers return
 * plain values for missing paths instead of failing, so a test that cares must ask exists first.
 */
#include "fixture.h"

#include <libgcab.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "installer/resources.h"
#include "platform/dialogs/dialogs.h"
#include "platform/files/files.h"
#include "platform/lockers/lockers.h"
#include "platform/process/process.h"
#include "platform/registry/registry.h"

namespace pellium::installer::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters, so it needs a buffer of its own that can
  // be changed.
  std::string pattern = (fs::temp_directory_path() / "orvane-test.XXXXXX").string();
  path_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form does not throw on a failed delete, which would end the program from inside
  // a destructor.
  fs::remove_all(path_, ec);
}

std::vector<std::uint8_t> make_cabinet(const std::vector<CabFile>& files) {
  GCabCabinet* cabinet = gcab_cabinet_new();
  GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
  for (const auto& f : files) {
    GBytes* bytes = g_bytes_new(f.data.data(), f.data.size());
    GCabFile* file = gcab_file_new_with_bytes(f.name.c_str(), bytes);
    // The file entry holds its own reference to the bytes, so this one can go at once.
    g_bytes_unref(bytes);
    gcab_folder_add_file(folder, file, FALSE, nullptr, nullptr);
    gcab_file_set_attributes(file, f.attributes);
    std::time_t t = f.mtime ? f.mtime : std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    // The local clock fields are passed as if they were UTC, so no zone shift is applied to them.
    GDateTime* dt = g_date_time_new_utc(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                        local.tm_min, local.tm_sec);
    gcab_file_set_date_time(file, dt);
    g_date_time_unref(dt);
    g_object_unref(file);
  }
  gcab_cabinet_add_folder(cabinet, folder, nullptr);
  GOutputStream* out = g_memory_output_stream_new_resizable();
  GError* error = nullptr;
  EXPECT_TRUE(gcab_cabinet_write_simple(cabinet, out, nullptr, nullptr, nullptr, &error))
      << (error ? error->message : "");
  g_output_stream_close(out, nullptr, nullptr);
  auto* mem = G_MEMORY_OUTPUT_STREAM(out);
  const auto* data = static_cast<const std::uint8_t*>(g_memory_output_stream_get_data(mem));
  // The data belongs to the stream, so it is copied before the stream is released.
  std::vector<std::uint8_t> bytes(data, data + g_memory_output_stream_get_data_size(mem));
  g_object_unref(out);
  g_object_unref(folder);
  g_object_unref(cabinet);
  return bytes;
}

namespace {
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(v & 0xFF);
  b.push_back(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}
// Fills in a field that was written earlier as a placeholder; all four bytes from at must already
// exist.
void set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}
// The checksum of a data block: its bytes XORed as little-endian words, a
// short tail taken high byte first, then the two sizes as one more word.
std::uint32_t block_checksum(const std::uint8_t* p, std::size_t n, std::uint32_t seed) {
  std::uint32_t sum = seed;
  std::size_t i = 0;
  // The top byte is widened to unsigned first, since shifting a value of 0x80 or more by 24 would
  // overflow a signed int.
  for (; i + 4 <= n; i += 4) sum ^= p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (static_cast<std::uint32_t>(p[i + 3]) << 24);
  std::uint32_t tail = 0;
  for (; i < n; ++i) tail = (tail << 8) | p[i];
  return sum ^ tail;
}
}  // namespace

// Sizes and offsets not known yet are written as zero and patched by set32 once the parts they
// describe are in place. Names go in unchecked, which lets a test store ones libgcab would refuse.
std::vector<std::uint8_t> make_raw_cabinet(const std::vector<CabFile>& files, std::uint16_t flags) {
  std::string all;
  for (const auto& f : files) all += f.data;
  std::vector<std::uint8_t> b = {'M', 'S', 'C', 'F'};
  put32(b, 0);
  put32(b, 0);  // cabinet size, set below
  put32(b, 0);
  put32(b, 0);  // first file entry, set below
  put32(b, 0);
  b.push_back(3);
  b.push_back(1);
  put16(b, 1);
  put16(b, static_cast<std::uint16_t>(files.size()));
  put16(b, flags);
  put16(b, 0x1234);
  put16(b, 0);
  // These two strings sit between the header and the folder entry, so they move it from byte 36 to
  // byte 55.
  if (flags & 0x0002) {
    for (const char* s : {"payload2.cab", "disk2"}) {
      b.insert(b.end(), s, s + std::char_traits<char>::length(s));
      b.push_back(0);
    }
  }
  const std::size_t folder_at = b.size();
  // Rounds up to blocks of 32768 bytes: 100000 bytes give 132767 / 32768 = 4. An empty payload
  // still counts one block, matching the single pass of the loop below.
  const std::uint16_t blocks = static_cast<std::uint16_t>((all.size() + 32767) / 32768 + (all.empty() ? 1 : 0));
  put32(b, 0);  // first data block, set below
  put16(b, blocks);
  put16(b, 0);  // stored, uncompressed
  set32(b, 16, static_cast<std::uint32_t>(b.size()));
  std::uint32_t offset = 0;
  for (const auto& f : files) {
    put32(b, static_cast<std::uint32_t>(f.data.size()));
    // The file's place in the joined data of all files, not in the cabinet.
    put32(b, offset);
    put16(b, 0);
    // Years count from 1980, so 45 is 2025.
    put16(b, (45 << 9) | (6 << 5) | 7);  // 2025-06-07
    // Seconds are kept in steps of two, so 5 means 10.
    put16(b, (8 << 11) | (9 << 5) | 5);  // 08:09:10
    put16(b, static_cast<std::uint16_t>(f.attributes));
    b.insert(b.end(), f.name.begin(), f.name.end());
    b.push_back(0);
    offset += static_cast<std::uint32_t>(f.data.size());
  }
  set32(b, folder_at, static_cast<std::uint32_t>(b.size()));
  for (std::size_t at = 0; at < all.size() || (all.empty() && at == 0); at += 32768) {
    std::size_t n = std::min<std::size_t>(32768, all.size() - at);
    const auto* data = reinterpret_cast<const std::uint8_t*>(all.data()) + at;
    // Stored data has equal packed and unpacked sizes, so the same number appears twice; 5 bytes
    // give 05 00 05 00.
    const std::uint8_t sizes[4] = {static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
    // The sum over the data is the seed for the sum over the sizes.
    put32(b, block_checksum(sizes, 4, block_checksum(data, n, 0)));
    put16(b, static_cast<std::uint16_t>(n));
    put16(b, static_cast<std::uint16_t>(n));
    b.insert(b.end(), data, data + n);
    if (all.empty()) break;
  }
  set32(b, 8, static_cast<std::uint32_t>(b.size()));
  return b;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are written out
  // before the caller goes on.
  std::ofstream(path, std::ios::binary) << data;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::pair<std::string, std::string>> tree(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    // Links to folders are not entered, but a link to a plain file is listed with its target's
    // bytes.
    if (e.is_regular_file()) out.emplace_back(fs::relative(e.path(), folder).string(), read_file(e.path().string()));
  }
  // Directory order is unspecified; sorting lets two listings be compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

std::uint32_t mode_of(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Follows links, unlike owner_of, and keeps the setuid, setgid and sticky bits with the
  // permissions.
  return st.st_mode & 07777;
}

std::uint32_t owner_of(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_uid;
}

void InstallerTest::SetUp() {
  files_->set_env("ORVANE_SETUP_ROOT", tmp_.path());
  files_->set_env("HOME", tmp_.path() + "/home");
  files_->set_env("XDG_CONFIG_HOME", std::nullopt);
  files_->set_env("SUDO_USER", std::nullopt);
  files::set_world(files_);
  lockers::set_world(lockers_);
  registry::set_world(registry_);
  dialogs::set_world(dialogs_);
  process::set_world(processes_);
  set_payload(standard_payload());
  // A fixed pattern and length, so a test can recognise the written uninstaller byte for byte.
  set_resource(RES_UNINSTALLER, std::vector<std::uint8_t>(1000, 0x7F));
}

void InstallerTest::TearDown() {
  files::set_world(nullptr);
  lockers::set_world(nullptr);
  registry::set_world(nullptr);
  dialogs::set_world(nullptr);
  process::set_world(nullptr);
  set_resource(RES_PAYLOAD, {});
  set_resource(RES_UNINSTALLER, {});
  set_resource(RES_AGREEMENT, {});
}

// SetUp and TearDown are virtual, so a derived fixture lays out its own files again too. The
// scripted world objects stay the same ones, and the path does not change.
void InstallerTest::fresh_root() {
  TearDown();
  fs::remove_all(tmp_.path());
  fs::create_directories(tmp_.path());
  SetUp();
}

SetupOptions InstallerTest::options(bool silent) const {
  SetupOptions o;
  o.silent = silent;
  o.root_folder = root();
  // log() reads this same path; a run given another log path is not seen there.
  o.log_path = tmp_.path() + "/setup.log";
  return o;
}

std::string InstallerTest::log() const { return read_file(tmp_.path() + "/setup.log"); }

void InstallerTest::set_payload(const std::vector<CabFile>& files) { set_resource(RES_PAYLOAD, make_cabinet(files)); }

std::vector<CabFile> InstallerTest::standard_payload() {
  // The last file spans several data blocks, and a write failure on it comes after the earlier
  // files were unpacked.
  return {{"Pellium", "main program", 0x60},
          {"assets\\icon.png", "icon"},
          {"ffmpeg\\ffmpeg", std::string(100000, 'f'), 0x60}};
}

}  // namespace pellium::installer::testing
