#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <array>
#include <cstddef>
#include <utility>

// What a stream with one of several streams inside needs so that its read, write and teardown take every
// handler through one non-template function, where the streams' operations are instantiated once: Beast's
// operations and the TLS stream's composed ones, instantiated again for each handler type and each stream,
// made a file over a stream of both kinds cost minutes of compilation under the sanitizers. The clients'
// connection (src/net/connection.*) uses it, and so does the test doubles' socket stream.
namespace halvaro::net {

// A completion handler of `Signature` with its type erased. It keeps the handler's executor, as the I/O
// executor type (Asio 1.81's own erased executor cannot be posted to, which Beast's operations and the TLS
// stream's do), its cancellation slot and its allocator.
template <class Signature>
class ErasedHandler {
public:
    using executor_type = boost::asio::any_io_executor;
    using cancellation_slot_type = boost::asio::cancellation_slot;
    using allocator_type = boost::asio::any_completion_handler_allocator<void, Signature>;

    // `fallback`: the executor of the stream, for a handler without one of its own.
    template <class Handler>
    ErasedHandler(Handler&& handler, const executor_type& fallback)
        : executor_(boost::asio::get_associated_executor(handler, fallback))
        , handler_(std::forward<Handler>(handler)) {}

    [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
    [[nodiscard]] cancellation_slot_type get_cancellation_slot() const noexcept {
        return handler_.get_cancellation_slot();
    }
    [[nodiscard]] allocator_type get_allocator() const noexcept { return handler_.get_allocator(); }

    template <class... Args>
    void operator()(Args&&... args) {
        std::move(handler_)(std::forward<Args>(args)...);
    }

private:
    executor_type executor_;
    boost::asio::any_completion_handler<Signature> handler_;
};

// A buffer sequence handed on as its first pieces that are not empty, at most `Most` of them: a read or a
// write may always take less than it is given, and Beast's sequences have a handful of pieces.
template <class Buffer, std::size_t Most = 16>
class BufferPieces {
public:
    static constexpr std::size_t most = Most;

    template <class Sequence>
    explicit BufferPieces(const Sequence& sequence) {
        for (auto piece = boost::asio::buffer_sequence_begin(sequence);
             piece != boost::asio::buffer_sequence_end(sequence) && count_ < most; ++piece) {
            if (const Buffer buffer(*piece); buffer.size() > 0) {
                pieces_[count_++] = buffer;
            }
        }
    }

    [[nodiscard]] const Buffer* begin() const noexcept { return pieces_.data(); }
    [[nodiscard]] const Buffer* end() const noexcept { return pieces_.data() + count_; }

private:
    std::array<Buffer, most> pieces_{};
    std::size_t count_ = 0;
};

} // namespace halvaro::net
