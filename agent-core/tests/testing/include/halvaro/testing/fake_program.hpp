#pragma once

#include <halvaro/testing/temp_dir.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace halvaro::testing {

// Writes an executable shell script `dir/name` ("#!/bin/sh" and a line feed, then `body`) and returns its
// path. The file is written through a close-on-exec descriptor, so a child started meanwhile by another
// thread cannot hold it open for writing (which would make running the script fail with ETXTBSY).
std::filesystem::path write_fake_program(const std::filesystem::path& dir, std::string_view name,
                                         std::string_view body);

// A folder of fake programs that stands in for the program search path of the code under test, which
// takes it as its search path instead of PATH (the test process's PATH is never changed).
class FakePrograms {
public:
    // Adds or replaces the program `name`; returns its path.
    std::filesystem::path add(std::string_view name, std::string_view body) {
        return write_fake_program(dir_.path(), name, body);
    }
    // The folder as a one-entry search path.
    [[nodiscard]] std::string search_path() const { return dir_.path().string(); }
    [[nodiscard]] const std::filesystem::path& dir() const noexcept { return dir_.path(); }

private:
    TempDir dir_;
};

} // namespace halvaro::testing
