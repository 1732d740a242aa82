#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace quarvelline::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPatience{10'000};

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
  ASSERT_TRUE(wait_for_exit(child->pid, kPatience).has_value());
  std::string reply(1, '\0');
  EXPECT_EQ(receive_exact(child->socket, reply, Clock::now() + kPatience), Received::Closed);
  EXPECT_FALSE(send_all(child->socket, std::string(1 << 20, 'x')));
  close_descriptor(child->socket);
}

}  // namespace
}  // namespace quarvelline::platform
