#include "halvaro/app/shell.hpp"

#include <utility>

namespace halvaro::app {

Responder& Responder::operator=(Responder&& other) noexcept {
    if (this != &other) {
        Responder dropped(std::move(*this));
        sink_ = std::exchange(other.sink_, nullptr);
    }
    return *this;
}

Responder::~Responder() {
    if (sink_) {
        answer(IpcAnswer{.ok = false, .value = std::string(dropped_call_text)});
    }
}

void Responder::resolve(support::Json value) && {
    answer(IpcAnswer{.ok = true, .value = std::move(value)});
}

void Responder::reject(std::string text) && {
    answer(IpcAnswer{.ok = false, .value = std::move(text)});
}

void Responder::answer(IpcAnswer answer) {
    if (auto sink = std::exchange(sink_, nullptr)) {
        try {
            sink(std::move(answer));
        } catch (...) {
            // The sink only queues the answer for the UI thread; if even that fails there is nobody left to
            // tell, and a destructor must not throw.
        }
    }
}

} // namespace halvaro::app
