#include <halvaro/testing/fake_program.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace halvaro::testing {

std::filesystem::path write_fake_program(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view body) {
    auto path = dir / name;
    const std::string text = "#!/bin/sh\n" + std::string(body);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "creating " + path.string());
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int code = errno;
            ::close(fd);
            throw std::system_error(code, std::generic_category(), "writing " + path.string());
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        throw std::system_error(errno, std::generic_category(), "closing " + path.string());
    }
    return path;
}

namespace {

// A FIFO opened for reading and writing: opening it neither blocks nor needs a peer, and this end counts as
// a reader and a writer for as long as it is open. Close-on-exec, so that no child holds it.
int make_fifo(const std::filesystem::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throw std::system_error(errno, std::generic_category(), "making " + path.string());
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    }
    return fd;
}

} // namespace

ProgramGate::ProgramGate()
    : gate_(dir_ / "gate")
    , arrivals_(dir_ / "arrivals") {
    gate_fd_ = make_fifo(gate_);
    try {
        arrivals_fd_ = make_fifo(arrivals_);
    } catch (...) {
        ::close(gate_fd_);
        throw;
    }
}

ProgramGate::~ProgramGate() {
    open();
}

std::string ProgramGate::wait_lines() const {
    // A program that finds a FIFO gone between the test and the redirection goes on: the arrival then lands
    // in a plain file, and the read fails at its redirection.
    const auto quoted = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
    return "echo >> " + quoted(arrivals_) + "\n[ -p " + quoted(gate_) + " ] && read -r line < " +
           quoted(gate_) + "\n";
}

bool ProgramGate::wait_for_arrivals(std::size_t count, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (arrived_ < count && arrivals_fd_ >= 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd ready{.fd = arrivals_fd_, .events = POLLIN, .revents = 0};
        if (::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            continue;
        }
        std::array<char, 256> buffer{};
        const ssize_t n = ::read(arrivals_fd_, buffer.data(), buffer.size());
        if (n > 0) {
            arrived_ += static_cast<std::size_t>(
                std::count(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n), '\n'));
        }
    }
    return arrived_ >= count;
}

void ProgramGate::open() {
    if (gate_fd_ < 0) {
        return;
    }
    // Both removed while this end still holds them: no program can open a FIFO without a peer and block.
    ::unlink(gate_.c_str());
    ::unlink(arrivals_.c_str());
    ::close(gate_fd_);
    ::close(arrivals_fd_);
    gate_fd_ = -1;
    arrivals_fd_ = -1;
}

std::size_t count_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

} // namespace halvaro::testing
