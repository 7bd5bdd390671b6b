#pragma once
// The program log's file: size-limited with one earlier file kept, private to the owner (0600), and
// never opened through a link planted at its name (the rotating sink of the log library follows one).
#include <spdlog/sinks/base_sink.h>

#include <cstddef>
#include <filesystem>
#include <mutex>

namespace zephra_desktop::support {

class PrivateRotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Appends to `path`, creating it; at `max_size` bytes the file becomes "NAME.1.EXT" (replacing an
    // older one) and a fresh file starts. Throws spdlog::spdlog_ex when the file cannot be opened.
    PrivateRotatingFileSink(std::filesystem::path path, std::size_t max_size);
    ~PrivateRotatingFileSink() override;

    // "NAME.1.EXT" for "NAME.EXT".
    static std::filesystem::path earlier_file(const std::filesystem::path& path);

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override;
    void flush_() override {}

  private:
    void open_file(bool fresh);
    void rotate();

    std::filesystem::path path_;
    std::size_t max_size_;
    std::size_t size_ = 0;
    int fd_ = -1;
};

}  // namespace zephra_desktop::support
