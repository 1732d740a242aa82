/*
 * Runs small system programs as children to check how they are started, talked to, limited and
 * collected. A socket child has one socket as both its standard input and output; the caller
 * closes the socket and waits for the process, two separate duties that each test has to meet.
 * RunProgram covers the simpler case of running to the end and keeping the output, and RestartAs
 * replaces the calling process, so its success is tried in a forked copy.
 */
#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <span>
#include <string>
#include <vector>

namespace quarvelline::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An upper bound and not a delay: the waits return as soon as the child acts, so only a hanging
// child costs the full ten seconds.
constexpr milliseconds kPatience{10'000};

// Closing the socket comes first, because a child such as cat ends only when its input does;
// waiting first would use up all the patience. The socket must not be used afterwards. If the
// child does not end, the test is marked failed and an empty ChildExit is returned.
ChildExit end_of(const SocketChild& child) {
  close_descriptor(child.socket);
  const auto ended = wait_for_exit(child.pid, kPatience);
  EXPECT_TRUE(ended.has_value());
  return ended.value_or(ChildExit{});
}

TEST(SocketChild, TalksOverItsStandardInputAndOutput) {
  auto cat = start_socket_child("/bin/cat", {});
  ASSERT_TRUE(cat.has_value()) << cat.error();
  ASSERT_TRUE(send_all(cat->socket, "ping"));
  std::string echoed(4, '\0');
  EXPECT_EQ(receive_exact(cat->socket, echoed, Clock::now() + kPatience), Received::Done);
  EXPECT_EQ(echoed, "ping");
  // Cat has echoed everything and still holds its end open, so the result must be a timeout and
  // not Closed.
  EXPECT_EQ(receive_exact(cat->socket, echoed, Clock::now() + milliseconds(50)), Received::TimedOut);
  EXPECT_EQ(wait_for_exit(cat->pid, milliseconds(0)), std::nullopt);  // still running
  EXPECT_EQ(describe(end_of(*cat)), "exited with status 0");          // its input ended
}

TEST(SocketChild, SaysHowItEnded) {
  const struct {
    std::string script;
    bool killed_here;
    ChildExit exit;
    std::string text;
  } cases[] = {
      {"exit 3", false, {ChildExit::Kind::Exited, 3}, "exited with status 3"},
      // Started with every signal at its default action, whatever the test runner ignores.
      {"kill -ABRT $$", false, {ChildExit::Kind::Killed, SIGABRT}, "was killed by signal SIGABRT"},
      {"exec cat", true, {ChildExit::Kind::Killed, SIGKILL}, "was killed by signal SIGKILL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto child = start_socket_child("/bin/sh", {"sh", "-c", c.script});
    ASSERT_TRUE(child.has_value()) << child.error();
    // The cat in this case waits for input that never comes, so only the signal can end it.
    // Because of exec it runs under the shell's own process id, the one being killed.
    if (c.killed_here) kill_process(child->pid);
    const auto ended = wait_for_exit(child->pid, kPatience);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(*ended, c.exit);
    EXPECT_EQ(describe(*ended), c.text);
    close_descriptor(child->socket);
  }
  EXPECT_EQ(describe(ChildExit{}), "ended");
}

TEST(SocketChild, AProgramThatCannotStartGivesTheSystemsText) {
  const auto missing = start_socket_child("/nonexistent/program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(SocketChild, ASocketWhosePeerIsGoneNeitherSendsNorRaisesSigpipe) {
  auto child = start_socket_child("/bin/sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(child.has_value()) << child.error();
  // Once the child has been collected its end of the socket is closed, so the results below do not
  // depend on timing.
  ASSERT_TRUE(wait_for_exit(child->pid, kPatience).has_value());
  std::string reply(1, '\0');
  EXPECT_EQ(receive_exact(child->socket, reply, Clock::now() + kPatience), Received::Closed);
  // By default SIGPIPE would end the whole test program here, so reaching the check at all is part
  // of what is tested.
  EXPECT_FALSE(send_all(child->socket, std::string(1 << 20, 'x')));
  close_descriptor(child->socket);
}

// One line from a child, its newline dropped; empty when none arrives in time.
std::string receive_line(int socket) {
  // Reads one byte at a time, so nothing after the newline is taken from the socket and lost to a
  // later read.
  std::string line;
  char c = 0;
  while (receive_exact(socket, std::span(&c, 1), Clock::now() + kPatience) == Received::Done && c != '\n') {
    line.push_back(c);
  }
  return line;
}

// dd allocates its 256 MiB block before it copies; the child waits for "go" first, so the bound
// is in place by then. Unbounded, the same child copies.
TEST(ChildLimits, AnAllocationPastTheAddressSpaceBoundFails) {
  // Either branch ends with an echo that succeeds, so the exit status is 0 both times and only the
  // line sent back tells them apart.
  const std::string script =
      "read go; dd if=/dev/zero of=/dev/null bs=256M count=1 2>/dev/null && echo copied || echo refused";
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded);
    auto child = start_socket_child("/bin/sh", {"sh", "-c", script});
    ASSERT_TRUE(child.has_value()) << child.error();
    if (bounded) {
      // 64 MiB more than it has mapped now, as the metadata helpers are bounded.
      const auto now = process_memory(child->pid);
      ASSERT_TRUE(now.has_value()) << now.error();
      // The bound leaves 64 MiB of room, too little for dd's 256 MiB block. It is set on the
      // shell, and dd inherits it when the shell starts it.
      const std::uint64_t bound = now->mapped_bytes + (64 << 20);
      const auto limited = limit_address_space(child->pid, bound, bound);
      ASSERT_TRUE(limited.has_value()) << limited.error();
    }
    ASSERT_TRUE(send_all(child->socket, "go\n"));
    EXPECT_EQ(receive_line(child->socket), bounded ? "refused" : "copied");
    EXPECT_EQ(describe(end_of(*child)), "exited with status 0");
  }
}

TEST(ChildLimits, AChildPastItsCpuBudgetIsEnded) {
  // The loop never sleeps, so it uses CPU time about as fast as the clock runs. A child that waits
  // would not reach a CPU limit.
  auto child = start_socket_child("/bin/sh", {"sh", "-c", "while :; do :; done"});
  ASSERT_TRUE(child.has_value()) << child.error();
  const auto limited = limit_cpu_time_from_now(child->pid, std::chrono::seconds(1));
  ASSERT_TRUE(limited.has_value()) << limited.error();
  const auto ended = wait_for_exit(child->pid, kPatience);
  ASSERT_TRUE(ended.has_value()) << "still spinning";
  EXPECT_EQ(*ended, (ChildExit{ChildExit::Kind::Killed, SIGXCPU}));
  EXPECT_EQ(describe(*ended), "used up its CPU time");
  close_descriptor(child->socket);
}

TEST(ChildLimits, AChildThatIsGoneCannotBeLimited) {
  auto child = start_socket_child("/bin/sh", {"sh", "-c", "exit 0"});
  ASSERT_TRUE(child.has_value()) << child.error();
  // Waiting collects the child, after which its id names no process and each of the calls below
  // must report an error.
  ASSERT_TRUE(wait_for_exit(child->pid, kPatience).has_value());
  EXPECT_FALSE(process_memory(child->pid).has_value());
  EXPECT_FALSE(limit_address_space(child->pid, 1 << 20, std::nullopt).has_value());
  EXPECT_FALSE(limit_cpu_time_from_now(child->pid, std::chrono::seconds(1)).has_value());
  close_descriptor(child->socket);
}

TEST(RunProgram, KeepsTheEndOfBothOutputsAndTheExitStatus) {
  // Both outputs arrive as one text, and when it is longer than the limit its end is kept: the
  // last 4 of 0123456789 are 6789. A child killed by a signal gets the shell's convention, 128 + 9
  // = 137 for SIGKILL, and what it wrote before is kept.
  const struct {
    std::string script;
    std::size_t kept;
    int status;
    std::string output;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 100, 3, "out\nerr\n"},
      {"printf 0123456789", 4, 0, "6789"},
      {"cat", 100, 0, ""},  // standard input is empty
      {"echo before; kill -KILL $$", 100, 128 + SIGKILL, "before\n"},
  };
  for (const auto& c : cases) {
    const auto run = run_program({"/bin/sh", "-c", c.script}, c.kept);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_status, c.status) << c.script;
    EXPECT_EQ(run->output, c.output) << c.script;
  }
  const auto missing = run_program({"/nonexistent/program"}, 100);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Cannot start /nonexistent/program: No such file or directory");
}

TEST(RestartAs, RunsTheProgramInPlaceOfThisProcessOrSaysWhyNot) {
  char sh[] = "sh";
  char dash_c[] = "-c";
  char script[] = "exit 7";
  char* const argv[] = {sh, dash_c, script, nullptr};
  // A failed restart returns to the caller with this process intact, so it can be tried without a
  // fork.
  EXPECT_EQ(restart_as("/nonexistent/program", argv), "No such file or directory");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Returns only on failure. The _exit after it then gives status 1 instead of 7 and keeps the
    // forked copy from running the remaining tests a second time.
    restart_as("/bin/sh", argv);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace quarvelline::platform
