#include <halvaro/testing/fake_program.hpp>

#include <cerrno>
#include <fcntl.h>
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

} // namespace halvaro::testing
