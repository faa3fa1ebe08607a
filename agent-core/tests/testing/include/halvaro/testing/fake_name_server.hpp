#pragma once

#include <halvaro/net/name_lookup.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace halvaro::testing {

// The name service behind a lookup that tests give the clients (`lookup()`): every name stands for
// 127.0.0.1, except a name told to fail, and a name told to hang, whose lookups block as getaddrinfo does
// when no name server answers, until `answer` lets them go on, or `release` or the end of the fake ends them.
// Each lookup is recorded as it starts.
//
// Thread: any; lookups run on the threads the clients start for them, and may outlive the fake (a released
// one returns at once).
class FakeNameServer {
public:
    FakeNameServer();
    ~FakeNameServer();
    FakeNameServer(const FakeNameServer&) = delete;
    FakeNameServer& operator=(const FakeNameServer&) = delete;

    void hang(std::string name);
    // Lets the hung lookups of `name`, and every later one, answer as for any other name: a client held in
    // its lookup then goes on as if the name server had been slow.
    void answer(const std::string& name);
    void fail(std::string name, std::string cause);

    [[nodiscard]] net::NameLookup lookup() const;

    // Lets every hung lookup, and every later one, fail with "released".
    void release();

    // The hosts asked for, in the order the lookups started.
    [[nodiscard]] std::vector<std::string> asked() const;
    // True once at least `count` lookups are hanging; false when `bound` passes first.
    [[nodiscard]] bool wait_for_hanging(std::size_t count, std::chrono::milliseconds bound) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace halvaro::testing
