#pragma once
// Environment variables put back as they were (set to their value, or unset) at scope end, so that a
// case that changes them leaves the process as it found it for the cases after it.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zephra_desktop::testing {

class SavedEnvironment {
  public:
    explicit SavedEnvironment(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const char* value = std::getenv(name.c_str());
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zephra_desktop::testing
