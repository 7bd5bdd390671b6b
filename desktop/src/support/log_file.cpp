#include "support/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/os_error.h"

namespace zephra_desktop::support {

PrivateRotatingFileSink::PrivateRotatingFileSink(std::filesystem::path path, std::size_t max_size)
    : path_(std::move(path)), max_size_(max_size) {
    open_file(false);
}

PrivateRotatingFileSink::~PrivateRotatingFileSink() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::filesystem::path PrivateRotatingFileSink::earlier_file(const std::filesystem::path& path) {
    auto name = path.stem().string() + ".1" + path.extension().string();
    return path.parent_path() / name;
}

void PrivateRotatingFileSink::open_file(bool fresh) {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (fresh) {
        // Whatever took the name after the rotation (a planted link) goes; the file must be new.
        ::unlink(path_.c_str());
        flags |= O_EXCL;
    }
    int fd = ::open(path_.c_str(), flags, 0600);
    if (fd < 0 && errno == ELOOP && !fresh) {
        // A link in the log's place is not the log: it goes, and a new file takes its name.
        ::unlink(path_.c_str());
        fd = ::open(path_.c_str(), flags | O_EXCL, 0600);
    }
    if (fd < 0)
        throw spdlog::spdlog_ex("failed to open " + path_.string() + ": " + describe_os_error(errno));
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw spdlog::spdlog_ex("failed to open " + path_.string() + ": not a regular file");
    }
    if ((info.st_mode & 07777) != 0600)
        (void)::fchmod(fd, 0600);
    fd_ = fd;
    size_ = static_cast<std::size_t>(info.st_size);
}

void PrivateRotatingFileSink::rotate() {
    // rename() replaces a link at the earlier name itself, never its target.
    (void)::rename(path_.c_str(), earlier_file(path_).c_str());
    open_file(true);
}

void PrivateRotatingFileSink::sink_it_(const spdlog::details::log_msg& message) {
    spdlog::memory_buf_t formatted;
    formatter_->format(message, formatted);
    if (size_ > 0 && size_ + formatted.size() > max_size_) {
        try {
            rotate();
        } catch (const spdlog::spdlog_ex&) {
            return;  // no file to write to; the record is lost, the program goes on
        }
    }
    if (fd_ < 0)
        return;
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
        ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
        size_ += static_cast<std::size_t>(written);
    }
}

}  // namespace zephra_desktop::support
