#pragma once

#include <halvaro/testing/temp_dir.hpp>

#include <chrono>
#include <cstddef>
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

// A gate that fake programs wait at, so that a test decides how long a program takes without a sleep: a
// FIFO that the test holds open for writing, which a program reads until the gate opens. Before it waits, a
// program says so on a second FIFO, which the test reads. Opening the gate removes both FIFOs and then closes
// the test's ends: a program already waiting reads the end of the stream, one that comes later finds no gate
// and goes on at once. Closes with the gate open, so no program is left waiting.
// Thread: one thread at a time.
class ProgramGate {
public:
    ProgramGate();
    ~ProgramGate();
    ProgramGate(const ProgramGate&) = delete;
    ProgramGate& operator=(const ProgramGate&) = delete;

    // Lines of shell script that wait while the gate is shut.
    [[nodiscard]] std::string wait_lines() const;
    // True once programs have come to the gate `count` times in all; false when `bound` passes first.
    [[nodiscard]] bool wait_for_arrivals(std::size_t count, std::chrono::milliseconds bound);
    // Lets every waiting program go, and every later one pass. Idempotent.
    void open();

private:
    TempDir dir_;
    std::filesystem::path gate_;
    std::filesystem::path arrivals_;
    int gate_fd_ = -1;
    int arrivals_fd_ = -1;
    std::size_t arrived_ = 0;
};

// How many lines the file at `path` holds; 0 when there is none. For fake programs that count their runs
// with "echo run >> FILE".
[[nodiscard]] std::size_t count_lines(const std::filesystem::path& path);

} // namespace halvaro::testing
