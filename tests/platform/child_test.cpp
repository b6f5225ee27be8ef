/*
 * Runs short shell scripts as real children and checks what the wrapper reports of them. Most
 * tests build a child through one helper, choosing which of its three standard streams are piped,
 * then drive it by waiting, writing or a timed exchange, and read how it ended. Exit codes and
 * deaths by signal share one integer, a signal showing as its negated number. The last test forks
 * a program in between, so that it can end that program and watch whether the grandchild goes too.
 */
#include "platform/process/child.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace pellium::process {
namespace {

Child sh(const std::string& script, Child::Streams s = {}) { return Child({"/bin/sh", "-c", script}, s); }

TEST(Child, ExitCodesAndDeathsBySignal) {
  // In the scripts `$$` is the shell's own pid, so the shell signals itself. Signal 9 must come
  // back as -9, which cannot be mistaken for an exit code, since those run from 0 to 255.
  for (auto [script, want] : std::vector<std::pair<std::string, int>>{
           {"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -9 $$", -9}, {"kill -15 $$", -15}}) {
    Child c = sh(script);
    EXPECT_EQ(c.wait(), want) << script;
    EXPECT_EQ(c.exit_code(), want);
  }
}

TEST(Child, EachChildLeadsAProcessGroupOfItsOwn) {
  // The terminal's Ctrl+C goes to its foreground group: this program's own
  // group, which a child must not share, or it would end mid-work.
  Child c = sh("echo $$; cut -d' ' -f5 /proc/$$/stat", {false, true, false});
  // The fifth field of /proc/<pid>/stat is the process group. Splitting on spaces finds it because
  // the name in the second field, the shell's, holds none.
  const auto o = c.exchange("", std::chrono::seconds(20));
  std::istringstream lines(o.out);
  long pid = 0, group = 0;
  lines >> pid >> group;
  EXPECT_GT(pid, 0) << o.out;
  EXPECT_EQ(group, pid) << "the child leads its group";
  EXPECT_NE(group, static_cast<long>(::getpgrp()));
}

TEST(Child, StartFailuresAndPaths) {
  // A bare name is refused before anything starts, even though a search of PATH would find it.
  EXPECT_THROW(Child({"sh", "-c", "true"}, {}), std::invalid_argument);
  try {
    Child c({"/nonexistent/program"}, {});
    ADD_FAILURE();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(Child, WritingToAnEndedChildFailsWithoutKillingUs) {
  Child c = sh("exec 0<&-; exit 0", {true, false, false});
  // Waiting first makes sure that no reader is left when the write begins. The failure must come
  // back as EPIPE, not as a SIGPIPE that would end the test program.
  c.wait();
  const std::string big(1 << 21, 'x');
  EXPECT_EQ(c.write_all(big.data(), big.size()), EPIPE);
  EXPECT_EQ(c.close_in(), 0);
  EXPECT_EQ(c.close_in(), EBADF);
}

TEST(Child, ExchangeDrainsBothOutputsWithinItsLimit) {
  Child c = sh("cat; echo err >&2; exit 2", {true, true, true});
  const std::string input(300000, 'y');  // more than a pipe holds, both ways
  // Writing all the input before reading would deadlock: cat blocks on its full output pipe and
  // stops taking input. The exchange has to move both directions at once.
  const auto o = c.exchange(input, std::chrono::seconds(30));
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, input);
  EXPECT_EQ(o.err, "err\n");

  Child hung = sh("exec sleep 1000", {true, true, true});
  const auto t0 = std::chrono::steady_clock::now();
  const auto h = hung.exchange(std::string(300000, 'z'), std::chrono::milliseconds(200));
  EXPECT_TRUE(h.timed_out);
  // After a timeout the result carries no code, yet the child already has one, -9: the exchange
  // has killed it.
  EXPECT_FALSE(h.code);
  EXPECT_EQ(hung.exit_code(), -9);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  Child slow = sh("exec sleep 1000");
  // Running out of time here only gives an empty result; the child lives on until the explicit
  // kill.
  EXPECT_FALSE(slow.wait_for(std::chrono::milliseconds(50)));
  slow.kill();
  EXPECT_EQ(slow.wait(), -9);
}

// Whether process `pid` still runs (a zombie that no one reaps has ended).
bool runs(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists, which is still true of a
  // zombie, hence the look at its state below.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name in parentheses may itself hold spaces or a `)`, so the last one is sought. In `123
  // (sh) S` it is at index 7 and the state letter at 9. A file that has vanished reads as empty
  // and counts as ended.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

TEST(Child, NeverOutlivesTheProgramThatStartedIt) {
  // A child that ignores the polite signals, as a hung FFmpeg does; each row
  // ends the program that started it in another way.
  const std::pair<const char*, void (*)()> ends[] = {
      {"exit", [] { ::_exit(0); }},
      {"SIGKILL", [] { ::raise(SIGKILL); }},
      {"crash", [] { std::abort(); }},
  };
  for (const auto& [how, end] : ends) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      ::close(fds[0]);
      // Left running on purpose: only the end of this process may end it.
      auto* c = new Child({"/bin/sh", "-c", "echo $$; trap '' TERM HUP INT; while :; do sleep 1; done"},
                          {false, true, false});
      char line[32] = {};
      std::size_t got = 0;
      // Reads byte by byte up to the newline, since the shell never closes its output. The zeroed
      // last byte is left alone, so the text stays terminated for atoi.
      while (got < sizeof line - 1 && (got == 0 || line[got - 1] != '\n')) {
        const long k = c->read_out(line + got, 1);
        if (k <= 0) ::_exit(3);
        got += static_cast<std::size_t>(k);
      }
      const int child_pid = std::atoi(line);
      if (::write(fds[1], &child_pid, sizeof child_pid) != sizeof child_pid) ::_exit(3);
      end();
    }
    ::close(fds[1]);
    int child_pid = 0;
    ASSERT_EQ(::read(fds[0], &child_pid, sizeof child_pid), static_cast<ssize_t>(sizeof child_pid)) << how;
    ::close(fds[0]);
    int ws = 0;
    ASSERT_EQ(::waitpid(starter, &ws, 0), starter);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The orphan is not this process's child, so waitpid cannot be used on it and its end has to
    // be polled for.
    while (runs(child_pid) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(runs(child_pid)) << "the child lives on after its program's " << how;
    if (runs(child_pid)) ::kill(child_pid, SIGKILL);
  }
}

}  // namespace
}  // namespace pellium::process
