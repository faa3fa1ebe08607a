#include "halvaro/app/automation_events.hpp"

#include <boost/asio/post.hpp>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace halvaro::app {

namespace {

void emit_events(Shell& shell, std::int64_t count, std::int64_t threads, const support::Json& tag,
                 Responder responder) {
    std::mutex order;
    std::int64_t next = 0;
    std::vector<std::jthread> emitters;
    emitters.reserve(static_cast<std::size_t>(threads));
    for (std::int64_t t = 0; t < threads; ++t) {
        emitters.emplace_back([&shell, &order, &next, &tag, count, t] {
            for (;;) {
                const std::lock_guard lock(order);
                if (next >= count) {
                    return;
                }
                auto payload = support::Json{{"seq", next}, {"thread", t}};
                if (!tag.is_null()) {
                    payload["tag"] = tag;
                }
                shell.emit("automation:event", std::move(payload));
                ++next;
            }
        });
    }
    emitters.clear();
    auto awkward = support::Json::parse(R"({"__proto__": {"polluted": true}})");
    awkward["seq"] = count;
    awkward["text"] =
        "quotes \" ' ` </script><script>alert(1)</script> \u2028\u2029 \\ ${x} \xF0\x9F\x98\x80";
    shell.emit("automation:event", std::move(awkward));
    std::move(responder).resolve(count + 1);
}

} // namespace

InvokeHandler with_automation_events(InvokeHandler next, Shell& shell, async::BlockingExecutor blocking) {
    return [next = std::move(next), &shell, blocking = std::move(blocking)](IpcCall& call) -> bool {
        if (call.command != "automation_emit_events") {
            return next && next(call);
        }
        const auto& args = call.args.is_object() ? call.args : support::Json::object();
        const auto count = args.value("count", std::int64_t{500});
        const auto threads = args.value("threads", std::int64_t{4});
        auto tag = args.value("tag", support::Json());
        if (count < 0 || threads < 1 || threads > 64) {
            std::move(call.responder).reject("automation_emit_events: count or threads out of range");
            return true;
        }
        boost::asio::post(blocking, [&shell, count, threads, tag = std::move(tag),
                                     responder = std::move(call.responder)]() mutable {
            emit_events(shell, count, threads, tag, std::move(responder));
        });
        return true;
    };
}

} // namespace halvaro::app
