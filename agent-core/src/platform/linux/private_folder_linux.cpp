#include "unique_fd.hpp"

#include <halvaro/platform/private_files.hpp>
#include <halvaro/platform/private_folder.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace halvaro::platform {

using detail::UniqueFd;
using support::Error;
using support::Result;
using support::Status;

namespace {

std::unexpected<Error> system_failure(int code, std::string context) {
    return std::unexpected(Error(std::system_category().message(code)).with_context(std::move(context)));
}

} // namespace

struct PrivateFolder::Handle {
    UniqueFd fd;
};

struct DownloadFile::State {
    std::shared_ptr<const PrivateFolder::Handle> folder;
    std::string name; // empty once published
    UniqueFd fd;

    State(std::shared_ptr<const PrivateFolder::Handle> folder_handle, std::string file_name, UniqueFd file)
        : folder(std::move(folder_handle))
        , name(std::move(file_name))
        , fd(std::move(file)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (!name.empty()) {
            ::unlinkat(folder->fd.get(), name.c_str(), 0);
        }
    }
};

PrivateFolder::PrivateFolder(std::shared_ptr<const Handle> handle)
    : handle_(std::move(handle)) {}
PrivateFolder::PrivateFolder(PrivateFolder&&) noexcept = default;
PrivateFolder& PrivateFolder::operator=(PrivateFolder&&) noexcept = default;
PrivateFolder::~PrivateFolder() = default;

Result<PrivateFolder> PrivateFolder::open(const std::filesystem::path& dir) {
    const std::string context = "preparing the folder " + dir.string();
    if (auto parents = create_private_directories(dir.parent_path()); !parents) {
        return std::unexpected(std::move(parents.error()).with_context(context));
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return system_failure(errno, context);
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int code = errno;
        struct stat link {};
        if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            return std::unexpected(Error("it is a symbolic link").with_context(context));
        }
        return system_failure(code, context);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return system_failure(errno, context);
    }
    if (info.st_uid != ::geteuid()) {
        return std::unexpected(Error("it belongs to another user").with_context(context));
    }
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        return system_failure(errno, context);
    }
    return PrivateFolder(std::make_shared<const Handle>(Handle{.fd = std::move(fd)}));
}

Result<DownloadFile> PrivateFolder::create_download(std::string_view final_name) const {
    std::random_device random;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::uint64_t tag = (std::uint64_t{random()} << 32) | random();
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(tag));
        std::string name = "." + std::string(final_name) + ".partial-" + suffix;
        UniqueFd fd(::openat(handle_->fd.get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd) {
            return DownloadFile(
                std::make_unique<DownloadFile::State>(handle_, std::move(name), std::move(fd)));
        }
        if (errno != EEXIST) {
            return system_failure(errno, "creating the download file");
        }
    }
    return std::unexpected(Error("no free name for the download file"));
}

DownloadFile::DownloadFile(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
DownloadFile::DownloadFile(DownloadFile&&) noexcept = default;
DownloadFile::~DownloadFile() = default;

Status DownloadFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(state_->fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return system_failure(errno, "writing the download file");
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

Status DownloadFile::finish() {
    if (state_->fd.close() != 0) {
        return system_failure(errno, "writing the download file");
    }
    return {};
}

Status DownloadFile::publish(std::string_view final_name) {
    const std::string target(final_name);
    const int folder = state_->folder->fd.get();
    if (::renameat(folder, state_->name.c_str(), folder, target.c_str()) != 0) {
        return system_failure(errno, "renaming the download file into place");
    }
    state_->name.clear();
    return {};
}

} // namespace halvaro::platform
