#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zephra_desktop::support {

namespace {

std::unexpected<std::string> last_error() {
    return std::unexpected(describe_os_error(errno));
}

// Closes the descriptor at scope end unless it was released.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the outcome: a failed close can mean lost data.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string describe_os_error(int error_number) {
    char buffer[256];
    // The GNU strerror_r gives a pointer to the text, which need not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return last_error();
    Bytes contents;
    // The size is a hint only: the file may change while it is read.
    std::size_t capacity = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 4096;
    std::size_t filled = 0;
    contents.resize(capacity);
    while (true) {
        if (filled == contents.size())
            contents.resize(contents.size() * 2);
        ssize_t got = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    contents.resize(filled);
    return contents;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view temp_name, ByteView contents,
                                                       std::filesystem::perms mode, Flush flush) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    const std::filesystem::path temp = folder / temp_name;
    const auto bits = static_cast<mode_t>(mode) & 07777;

    Descriptor fd(::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, bits));
    if (fd.get() < 0)
        return last_error();  // nothing of ours to remove

    auto fail = [&](int error_number) -> std::unexpected<std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(describe_os_error(error_number));
    };
    // The mode given to open() is narrowed by the umask; the file gets exactly `mode`.
    if (::fchmod(fd.get(), bits) != 0)
        return fail(errno);
    if (!write_all(fd.get(), contents))
        return fail(errno);
    if (flush == Flush::ToDisk && ::fsync(fd.get()) != 0)
        return fail(errno);
    if (!fd.close())
        return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno);
    if (flush == Flush::None)
        return {};

    // Flush the folder so the rename itself survives a crash. File systems that cannot flush a
    // folder say EINVAL; the replacement has still happened.
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return last_error();
    if (::fsync(dir.get()) != 0 && errno != EINVAL)
        return last_error();
    return {};
}

}  // namespace zephra_desktop::support
