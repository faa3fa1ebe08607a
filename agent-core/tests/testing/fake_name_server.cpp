#include <halvaro/testing/fake_name_server.hpp>

#include <boost/asio/ip/address_v4.hpp>

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace halvaro::testing {

struct FakeNameServer::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::set<std::string> hanging_names;
    std::map<std::string, std::string> failing_names;
    std::vector<std::string> asked;
    std::size_t hanging = 0;
    bool released = false;
};

FakeNameServer::FakeNameServer()
    : state_(std::make_shared<State>()) {}

FakeNameServer::~FakeNameServer() {
    release();
}

void FakeNameServer::hang(std::string name) {
    const std::lock_guard lock(state_->mutex);
    state_->hanging_names.insert(std::move(name));
}

void FakeNameServer::answer(const std::string& name) {
    const std::lock_guard lock(state_->mutex);
    state_->hanging_names.erase(name);
    state_->changed.notify_all();
}

void FakeNameServer::fail(std::string name, std::string cause) {
    const std::lock_guard lock(state_->mutex);
    state_->failing_names.insert_or_assign(std::move(name), std::move(cause));
}

net::NameLookup FakeNameServer::lookup() const {
    return [state = state_](const std::string& host,
                            const std::string& port) -> support::Result<net::Endpoints> {
        std::unique_lock lock(state->mutex);
        state->asked.push_back(host);
        state->changed.notify_all();
        if (const auto failing = state->failing_names.find(host); failing != state->failing_names.end()) {
            return support::fail(failing->second);
        }
        if (state->hanging_names.contains(host)) {
            ++state->hanging;
            state->changed.notify_all();
            state->changed.wait(lock,
                                [&] { return state->released || !state->hanging_names.contains(host); });
            --state->hanging;
            if (state->released) {
                return support::fail("released");
            }
        }
        unsigned short number = 0;
        static_cast<void>(std::from_chars(port.data(), port.data() + port.size(), number));
        return net::Endpoints{{boost::asio::ip::address_v4::loopback(), number}};
    };
}

void FakeNameServer::release() {
    const std::lock_guard lock(state_->mutex);
    state_->released = true;
    state_->changed.notify_all();
}

std::vector<std::string> FakeNameServer::asked() const {
    const std::lock_guard lock(state_->mutex);
    return state_->asked;
}

bool FakeNameServer::wait_for_hanging(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, bound, [&] { return state_->hanging >= count; });
}

} // namespace halvaro::testing
