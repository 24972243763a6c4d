// The system's own SCSI generic hooks (sg_system.cpp) on descriptors that act
// as a node does: the request is written, the answer read back from the same
// descriptor once poll() reports it. A pipe or a socket pair stands in for the
// kernel's node, so the real poll(), write() and read() run.
#include "sg/sg_system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

namespace {

using pathmux::sg::Hooks;

sg_io_hdr_t Header(unsigned char tag) {
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    io.cmd_len = 6;
    io.status = tag;
    io.resid = tag * 3;
    return io;
}

// A command's wait is bounded only by its own descriptor: a wait that does not
// end by itself is ended through the interrupt hook, and reported as a failure
// of the test rather than left hanging.
int ExecuteBounded(int fd, sg_io_hdr_t &io) {
    auto done = std::async(std::launch::async, [fd, &io] { return Hooks().execute(fd, &io); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the command's wait did not end when its node went away";
        while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
            Hooks().interrupt();
        }
    }
    return done.get();
}

// The node goes away while the command waits (an unplugged scanner): poll()
// reports the descriptor's error, not readiness, and the command ends with a
// failure instead of polling again for ever.
TEST(SgSystem, ANodeThatGoesAwayEndsTheCommandWithAFailure) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    sg_io_hdr_t io = Header(1);
    auto command = std::async(std::launch::async, [&] { return ExecuteBounded(ends[1], io); });
    // The request arrives whole at the node, which then hangs up.
    sg_io_hdr_t sent{};
    ASSERT_EQ(::read(ends[0], &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    EXPECT_EQ(std::memcmp(&sent, &io, sizeof sent), 0);
    ::close(ends[0]);
    const int error = command.get();
    EXPECT_NE(error, 0);
    EXPECT_NE(error, EINTR) << "the command ended by itself, not through the interrupt";
    ::close(ends[1]);
}

// An interrupt that came while no command waited is forgotten when the next
// command starts: that command runs to its answer.
TEST(SgSystem, AnInterruptWhileNothingWaitsDoesNotCutTheNextCommand) {
    int node[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, node), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The node's answer is there before the request: the command finds it
        // as soon as it waits.
        const sg_io_hdr_t answer = Header(static_cast<unsigned char>(0x10 + round));
        ASSERT_EQ(::write(node[1], &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
        Hooks().interrupt();
        Hooks().interrupt();
        sg_io_hdr_t io = Header(2);
        const sg_io_hdr_t request = io;
        EXPECT_EQ(ExecuteBounded(node[0], io), 0);
        EXPECT_EQ(std::memcmp(&io, &answer, sizeof io), 0) << "the finished request read back";
        sg_io_hdr_t sent{};
        ASSERT_EQ(::read(node[1], &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
        EXPECT_EQ(std::memcmp(&sent, &request, sizeof sent), 0);
    }
    ::close(node[0]);
    ::close(node[1]);
}

// An interrupt while the command waits ends the wait with EINTR.
TEST(SgSystem, AnInterruptEndsAWaitingCommand) {
    int node[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, node), 0);
    sg_io_hdr_t io = Header(3);
    auto command = std::async(std::launch::async, [&] { return Hooks().execute(node[0], &io); });
    sg_io_hdr_t sent{};
    ASSERT_EQ(::read(node[1], &sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    // The command has written its request and waits (or is about to): the
    // interrupt reaches it either way, as it is not drained after the write.
    Hooks().interrupt();
    if (command.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the interrupt did not end the wait";
        ::shutdown(node[1], SHUT_RDWR); // the node hangs up: the wait ends with a failure
    }
    EXPECT_EQ(command.get(), EINTR);
    ::close(node[0]);
    ::close(node[1]);
}

} // namespace
