#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The fake server's HTTP responder as a test sees it: the replies a route scripts and the requests it
// records. The server itself is `FakeHttpServer`.
namespace halvaro::testing {

// Header fields in the order they were sent or are to be sent; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server read it.
struct RecordedRequest {
    std::string method{};
    std::string target{}; // as sent on the request line, query included
    Headers headers{};
    std::string body{};
    std::uint64_t connection = 0; // which accepted connection carried it, counted from 1

    // The first field of that name, compared without regard to case.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Holds back the pieces of a chunked reply until the test lets them go: piece i (counted from 0 over the
// non-empty pieces) is written once `release` has let more than i pieces go in total. One gate serves one
// reply at a time. Thread: any; shared by the test and the server.
class ChunkGate {
public:
    void release(std::size_t pieces = 1);
    [[nodiscard]] std::size_t released() const;

    // For the server: true when piece `index` may go now. Otherwise false, and `wake` is called once (on
    // the releasing thread) when it may; `forget` drops a `wake` that is no longer wanted.
    [[nodiscard]] bool ready_or_notify(std::size_t index, std::function<void()> wake);
    void forget();

private:
    mutable std::mutex mutex_;
    std::size_t released_ = 0;
    std::optional<std::size_t> waiting_for_;
    std::function<void()> wake_;
};

// What the server does with a request. The fields are checked in this order: `head_delay` always applies
// first; then `silent`, `raw`, `chunks`, `close_after_body_bytes`, `stall_after_body_bytes`; otherwise a
// plain reply with `status`, `headers` and `body` under a Content-Length. `headers` are sent in order after
// the server's own Connection field (kept alive when the request allows it and `headers` hold no "Connection:
// close").
struct Reply {
    unsigned status = 200; // 100 to 999
    Headers headers{};
    std::string body{};
    // Non-empty: the body goes out with chunked transfer, one chunk per (non-empty) piece, `body` unused.
    std::vector<std::string> chunks{};
    std::chrono::milliseconds chunk_delay{0}; // between two pieces
    // Set: each piece also waits for this gate.
    std::shared_ptr<ChunkGate> chunk_gate{};
    // With `chunks`: after the last piece the first goes again, without end, until the client leaves or the
    // server stops: a body that never ends.
    bool endless_chunks = false;
    std::chrono::milliseconds head_delay{0}; // before anything is written
    // Read the request and never answer; the connection stays open until the client closes it or the server
    // stops.
    bool silent = false;
    // Announce `body` with its Content-Length, send only this many of its bytes, then close the connection.
    std::optional<std::size_t> close_after_body_bytes{};
    // Announce `body` with its Content-Length, send only this many of its bytes, then send nothing more; the
    // connection stays open until the client closes it or the server stops.
    std::optional<std::size_t> stall_after_body_bytes{};
    // Write exactly these bytes instead of a formatted reply, then close the connection.
    std::optional<std::string> raw{};
    // With `raw`: after it, this piece again and again, as fast as the client takes it, until
    // `raw_repeat_bytes` of it have gone out (or the client leaves, or the server stops); then the connection
    // closes. A head, chunk line or trailer that never ends, within a size the test chooses.
    std::string raw_repeat{};
    std::size_t raw_repeat_bytes = 0;
    // A plain reply whose `headers` say "Connection: close" leaves the connection open all the same and reads
    // the next request on it: a peer that does not keep its word, to see whether a client does.
    bool ignore_own_close = false;

    [[nodiscard]] static Reply text(unsigned status, std::string body); // Content-Type: text/plain
    [[nodiscard]] static Reply json(unsigned status, std::string body); // Content-Type: application/json
    [[nodiscard]] static Reply redirect(unsigned status, std::string location); // just the Location field
};

// A route that answers from the request. It runs on the server's thread and must not block.
using RouteHandler = std::function<Reply(const RecordedRequest&)>;

} // namespace halvaro::testing
