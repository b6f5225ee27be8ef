// Listing and unpacking payload cabinets made in the test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "fixture.h"
#include "installer/cabinet.h"
#include "installer/resources.h"

namespace pellium::installer::testing {
namespace {

// Places a cabinet in the setup program's payload resource, runs run_cabinet() on a job and checks
// the job's fields and the disk. Without unpack a job just lists the entries; with it, files are
// written below target_folder, with progress reported and the cancel flag heeded on the way. A
// failed run returns false and leaves its cause in job.error. set_payload() serves the ordinary
// cases, while make_raw_cabinet() puts in names, attributes and header flags that need exact
// control. files_ counts the file calls and can make a chosen one fail.
class Cabinet : public InstallerTest {
 protected:
  // The folder is named but not made. The unpack has to create it, so its absence after a refused
  // run shows that nothing was written.
  PayloadJob unpack_job() {
    PayloadJob job;
    job.unpack = true;
    job.target_folder = tmp_.path() + "/out";
    return job;
  }
};

TEST_F(Cabinet, ListingGivesEntriesAndTotalAndWritesNothing) {
  set_payload({{"Pellium", "abc"}, {"sub/dir/file.txt", "hello"}, {"empty", ""}});
  PayloadJob job;
  job.target_folder = tmp_.path() + "/out";
  ASSERT_TRUE(run_cabinet(job)) << job.error;
  ASSERT_EQ(job.entries.size(), 3u);
  EXPECT_EQ(job.entries[0].name, "Pellium");
  EXPECT_EQ(job.entries[1].name, "sub\\dir\\file.txt");  // "/" read as "\"
  EXPECT_EQ(job.entries[1].size, 5u);
  // 3 + 5 + 0: the empty file is an entry like the others but adds no bytes.
  EXPECT_EQ(job.total_bytes, 8u);
  EXPECT_FALSE(exists(tmp_.path() + "/out"));
  // The calls are counted as well, since a file made and removed again would leave no trace on the
  // disk.
  EXPECT_EQ(files_->calls("create"), 0);
  EXPECT_EQ(files_->calls("mkdir"), 0);
}

TEST_F(Cabinet, UnpacksBytesTimesAndModes) {
  const std::time_t when = 1700000000;  // an even second: the cabinet keeps two-second steps
  const std::string big(200000, 'x');
  // Bit 0x40 of the attributes decides the mode: 0x60 has it and gives 0755, 0x20 lacks it and
  // gives 0644. The 200000 bytes are more than one cabinet data block holds, so the big file has
  // to be joined from several.
  set_payload({{"Pellium", "program", 0x60, when}, {"assets\\icon.png", "png", 0x20, when}, {"ffmpeg/ffmpeg", big, 0x60}});
  PayloadJob job = unpack_job();
  std::vector<std::uint64_t> seen;
  // Filled in before the run, as an earlier listing would have left it: 7 + 3 + 200000 = 200010,
  // which each progress call must then report as the total.
  job.total_bytes = 7 + 3 + big.size();
  job.progress = [&](std::uint64_t w, std::uint64_t t) {
    EXPECT_EQ(t, job.total_bytes);
    seen.push_back(w);
  };
  ASSERT_TRUE(run_cabinet(job)) << job.error;
  EXPECT_EQ(read_file(job.target_folder + "/Pellium"), "program");
  EXPECT_EQ(read_file(job.target_folder + "/ffmpeg/ffmpeg"), big);
  EXPECT_EQ(mode_of(job.target_folder + "/Pellium"), 0755u);
  EXPECT_EQ(mode_of(job.target_folder + "/assets/icon.png"), 0644u);
  struct stat st {};
  ASSERT_EQ(::stat((job.target_folder + "/Pellium").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, when);
  EXPECT_EQ(job.written_bytes, job.total_bytes);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), job.total_bytes);
}

// Unsafe names stop the run before any file is made, wherever they stand.
TEST_F(Cabinet, UnsafeNamesAreRefusedBeforeAnyByte) {
  for (const std::string bad : {"\\a", "a:b", "a\\\\b", "a\\..\\b", "a\\", "..", "a/./b", "/etc/x"}) {
    SCOPED_TRACE(bad);
    // The good name stands first, so a run that checked names while writing would already have
    // made a file by the time it met the bad one.
    set_resource(RES_PAYLOAD, make_raw_cabinet({{"good", "1"}, {bad, "2"}}));
    for (bool unpack : {false, true}) {
      PayloadJob job = unpack_job();
      job.unpack = unpack;
      EXPECT_FALSE(run_cabinet(job));
      EXPECT_EQ(job.error, "The setup program is damaged (bad file name).");
      // The good entry is not kept either: a refused cabinet gives no partial list.
      EXPECT_TRUE(job.entries.empty());
      EXPECT_FALSE(exists(job.target_folder));
    }
  }
  // Dots are refused as a whole part of the path, not inside a name, so "c..d" and ".hidden" pass.
  for (const std::string good : {"a", "a\\b.c", "a b\\c..d", ".hidden"}) EXPECT_TRUE(is_safe_entry_name(good)) << good;
}

TEST_F(Cabinet, NamesAsUtf8OnlyWithTheFlag) {
  struct Case {
    std::string raw;
    std::uint32_t attributes;
    std::string name;  // "" : unreadable
  };
  // Bit 0x80 marks a name as UTF-8. Without it each byte is one Windows-1252 character: C3 becomes
  // C3 83 and A9 becomes C2 A9, so one letter turns into two. FF cannot occur in UTF-8, so that
  // name is unreadable. The last two cases set the limit: 1023 bytes pass, 1024 do not.
  const std::vector<Case> cases = {
      {"caf\xC3\xA9", 0xA0, "caf\xC3\xA9"},
      {"caf\xC3\xA9", 0x20, "caf\xC3\x83\xC2\xA9"},  // the bytes read as Windows-1252
      {"\x80uro", 0x20, "\xE2\x82\xACuro"},
      {"bad\xFF", 0xA0, ""},
      {std::string(1023, 'n'), 0x20, std::string(1023, 'n')},
      {std::string(1024, 'n'), 0x20, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 20));
    set_resource(RES_PAYLOAD, make_raw_cabinet({{c.raw, "x", c.attributes}}));
    PayloadJob job;
    bool ok = run_cabinet(job);
    EXPECT_EQ(ok, !c.name.empty());
    if (ok) {
      ASSERT_EQ(job.entries.size(), 1u);
      EXPECT_EQ(job.entries[0].name, c.name);
    } else {
      EXPECT_EQ(job.error, "The setup program is damaged (unreadable file name).");
    }
  }
}

TEST_F(Cabinet, StoredCabinetUnpacksAndNextCabinetIsIncomplete) {
  // A data block holds at most 32768 bytes unpacked, so the 40005 bytes here need more than one
  // block even without compression.
  set_resource(RES_PAYLOAD, make_raw_cabinet({{"a\\one", "first"}, {"two", std::string(40000, 't')}}));
  PayloadJob job = unpack_job();
  ASSERT_TRUE(run_cabinet(job)) << job.error;
  EXPECT_EQ(read_file(job.target_folder + "/a/one"), "first");
  EXPECT_EQ(read_file(job.target_folder + "/two"), std::string(40000, 't'));

  // The flag 0x0002 in the header says that another cabinet follows. There is just one resource to
  // read from, so both the listing and the unpack must refuse before they make the folder.
  set_resource(RES_PAYLOAD, make_raw_cabinet({{"a", "first"}}, 0x0002));
  for (bool unpack : {false, true}) {
    PayloadJob next = unpack_job();
    next.unpack = unpack;
    next.target_folder = tmp_.path() + "/next";
    EXPECT_FALSE(run_cabinet(next));
    EXPECT_EQ(next.error, "The setup program is damaged (the payload is incomplete).");
    EXPECT_FALSE(exists(next.target_folder));
  }
}

TEST_F(Cabinet, DamagedOrMissingPayload) {
  set_resource(RES_PAYLOAD, {});
  PayloadJob none;
  EXPECT_FALSE(run_cabinet(none));
  EXPECT_EQ(none.error, "The setup program is damaged (no payload inside).");
  set_resource(RES_PAYLOAD, {'n', 'o', 't', ' ', 'a', ' ', 'c', 'a', 'b'});
  PayloadJob junk;
  EXPECT_FALSE(run_cabinet(junk));
  // Just the start of the message is compared, because an error number follows it.
  EXPECT_EQ(junk.error.rfind("The setup program is damaged (unpack error ", 0), 0u) << junk.error;
}

TEST_F(Cabinet, CancelStopsAtTheNextBlockAndKeepsThePartialFile) {
  set_payload({{"first", "1"}, {"big", std::string(300000, 'b')}, {"last", "3"}});
  PayloadJob job = unpack_job();
  std::atomic<int> cancel{0};
  job.cancel_flag = &cancel;
  job.progress = [&](std::uint64_t written, std::uint64_t) {
    // "first" brings written to 1, which does not cancel yet. The next report comes at 1 + 65536 =
    // 65537 and sets the flag, so the unpack stops with exactly 65536 bytes of "big" on the disk
    // and never reaches "last".
    if (written > 1) cancel.store(1);  // after the first block of "big"
  };
  EXPECT_FALSE(run_cabinet(job));
  EXPECT_EQ(job.error, "cancelled");
  EXPECT_EQ(read_file(job.target_folder + "/first"), "1");
  EXPECT_EQ(read_file(job.target_folder + "/big").size(), 65536u);
  EXPECT_FALSE(exists(job.target_folder + "/last"));
}

TEST_F(Cabinet, WriteFailuresNameTheirCause) {
  struct Case {
    std::string call;
    int err;
    std::string error;
  };
  const std::string out = tmp_.path() + "/out";
  const std::vector<Case> cases = {
      {"mkdir", EACCES, "Could not create the folder for " + out + "/sub/f: Permission denied (error 13)"},
      {"create", EROFS, "Could not create " + out + "/sub/f: Read-only file system (error 30)"},
      {"write", ENOSPC, "Could not write " + out + "/sub/f: No space left on device (error 28)"},
      {"fsync", EIO, out + "/sub/f was not written completely."},
  };
  set_payload({{"sub\\f", "data"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    files_->clear_failures();
    std::filesystem::remove_all(out);  // the unpack writes only new files
    // The folder is made before the file, so the mkdir case has to match "/sub" and the others the
    // file itself. A failed fsync has a message of its own, as the writes before it had succeeded.
    files_->fail(c.call, c.call == "mkdir" ? "/sub" : "/sub/f", c.err);
    PayloadJob job = unpack_job();
    EXPECT_FALSE(run_cabinet(job));
    EXPECT_EQ(job.error, c.error);
  }
}

// The resident memory of the process now, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0, resident = 0;
  // The second number in statm is the resident size in pages; the first is read to get past it. If
  // the file cannot be read, the result is 0.
  statm >> pages >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A big file unpacks as it comes: at no point of the unpack is the file
// (or any large part of it) held in memory.
TEST_F(Cabinet, BigFileStreamsToTheDiskWithoutBeingHeldInMemory) {
  constexpr std::size_t SIZE = 96u << 20;
  set_payload({{"big", std::string(SIZE, 'z')}, {"after", "end"}});
  PayloadJob job = unpack_job();
  // Taken once the payload is in place, so that the cabinet's own memory is not counted as growth.
  const std::uint64_t before = resident_bytes();
  std::uint64_t most = 0;
  job.progress = [&](std::uint64_t, std::uint64_t) { most = std::max(most, resident_bytes()); };
  ASSERT_TRUE(run_cabinet(job)) << job.error;
  EXPECT_EQ(std::filesystem::file_size(job.target_folder + "/big"), SIZE);
  EXPECT_EQ(read_file(job.target_folder + "/after"), "end");
  // Held whole, the file alone would add SIZE; what the unpacker and the
  // sanitizer's own bookkeeping add stays far below a third of it.
  EXPECT_LT(most > before ? most - before : 0, SIZE / 3) << "grew from " << before << " to " << most;
}

}  // namespace
}  // namespace pellium::installer::testing
