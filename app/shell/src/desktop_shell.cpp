// The only translation unit that includes GTK and WebKit: the window, its web view with the embedded page,
// the page's permissions and the native half of the page's shell. What needs only GLib sits beside it.

#include "halvaro/app/desktop_shell.hpp"

#include "environment_workarounds.hpp"
#include "gobject_ptr.hpp"
#include "halvaro/app/icons.hpp"
#include "halvaro/app/ipc_envelope.hpp"
#include "halvaro/app/link_rule.hpp"
#include "halvaro/app/page_assets.hpp"
#include "halvaro/app/page_events.hpp"
#include "halvaro/app/page_origin.hpp"
#include "halvaro/app/page_recovery.hpp"
#include "halvaro/app/shell_script.hpp"
#include "main_context_sources.hpp"
#include "ui_queue.hpp"

#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <gtk/gtk.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace halvaro::app {

namespace {

// The name of the page script's message handler and of the hook that delivers events to it.
constexpr const char* message_handler_name = "halvaro";
constexpr const char* deliver_events_body = "return window.__HALVARO_SHELL_EVENTS__(token, batch);";

[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// With either variable naming an address, WebKit opens a remote inspector there in every build and whatever
// the view's settings say: any local user could reach the page through it, and so every command. They are
// cleared before WebKit reads them, as the web context starts. WebKitWebDriver drives the window through
// WEBKIT_INSPECTOR_SERVER, so a run under automation (compiled in and asked for) keeps that one.
void close_remote_inspector(bool automation) {
    g_unsetenv("WEBKIT_INSPECTOR_HTTP_SERVER");
    if (!automation) {
        g_unsetenv("WEBKIT_INSPECTOR_SERVER");
    }
}

// One script message waiting for its answer; it keeps the reply and its script context alive.
// Thread: UI only (made, answered and released there).
class PendingReply {
public:
    PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply))
        , context_(JSC_CONTEXT(g_object_ref(context))) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { webkit_script_message_reply_unref(reply_); }

    void send(const std::string& text) {
        const gobject_ptr<JSCValue> value(jsc_value_new_string(context_.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply_, value.get());
    }
    void refuse(const char* why) { webkit_script_message_reply_return_error_message(reply_, why); }

private:
    WebKitScriptMessageReply* reply_;
    gobject_ptr<JSCContext> context_;
};

} // namespace

struct DesktopShell::Impl : std::enable_shared_from_this<DesktopShell::Impl> {
    Impl(const ShellContext& context_in, DesktopOptions options_in)
        : context(context_in)
        , options(options_in)
        , ui_thread(std::this_thread::get_id())
        , ui(std::make_shared<UiQueue>(ui_thread))
        , events(PageEventQueueOptions{.on_drops = tell_drops}) {}

    void assert_ui_thread() const { assert(std::this_thread::get_id() == ui_thread); }

    // Told under the events' lock, at the first drop for a page and then every so often while drops go on.
    static void tell_drops(const PageEventDrops& drops) {
        const auto dropped = static_cast<unsigned long long>(drops.dropped);
        if (!drops.page_listens) {
            std::fprintf(stderr,
                         "halvaro-agent: the page has not said it listens and %zu events wait for it; the "
                         "oldest are dropped (%llu so far)\n",
                         drops.waiting, dropped);
        } else {
            std::fprintf(
                stderr,
                "halvaro-agent: events come faster than the page takes them and %zu wait for it; the "
                "oldest are dropped (%llu so far)\n",
                drops.waiting, dropped);
        }
    }

    void build(bool sandbox);
    void load_entry();
    void page_started();
    void page_process_ended(WebKitWebProcessTerminationReason reason);
    // Thread: any.
    void queue_event(std::optional<std::string> kind, PageEvent event);
    // Hands the page what the window has room for, a batch per call.
    void hand_over();
    void deliver(const std::vector<PageDelivery>& batch);
    void handle_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void handle_invoke(InvokeMessage message, std::shared_ptr<PendingReply> pending);
    void open_link(const std::string& address) const;

    const ShellContext& context;
    const DesktopOptions options;
    const std::thread::id ui_thread;
    const std::shared_ptr<UiQueue> ui;

    // Events are queued from any thread and handed to the page from the UI thread.
    std::mutex events_mutex;
    PageEventQueue events; // guarded by events_mutex

    // Thread: UI only, all below.
    InvokeHandler invoke_handler;
    PageRecovery recovery;
    gobject_ptr<WebKitWebContext> web_context;
    gobject_ptr<WebKitUserContentManager> content;
    GtkWidget* window = nullptr;   // owned by GTK as a toplevel
    WebKitWebView* view = nullptr; // owned by the window
};

namespace {

using Impl = DesktopShell::Impl;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& impl = *static_cast<Impl*>(data);
    impl.assert_ui_thread();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    if (uri == nullptr || !is_page_address(uri, impl.context)) {
        const gerror_ptr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not on the page's origin"));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto served = serve_page_asset(webkit_uri_scheme_request_get_path(request));
    if (!served) {
        const gerror_ptr error(
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().top().c_str()));
        webkit_uri_scheme_request_finish_error(request, error.get());
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); }, body);
    const gobject_ptr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    const gobject_ptr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
    // Once the answer carries headers of its own, Content-Type must be among them (the served set has it).
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : served->headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto& impl = *static_cast<Impl*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        // Main frame and subframes alike: nothing but the page's own files shows in the window. A file
        // dropped on the window is such a navigation too, and goes nowhere.
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_page_address(uri, impl.context)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

// No page opens a window of its own.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        static_cast<Impl*>(data)->page_started();
    }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<Impl*>(data)->page_process_ended(reason);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    static_cast<Impl*>(data)->handle_message(value, reply);
    return TRUE;
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto& version = static_cast<Impl*>(data)->context.version_numbers;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "halvaro-agent");
    webkit_application_info_set_version(info, version.major_number, version.minor_number,
                                        version.patch_number);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

void on_view_close(WebKitWebView*, gpointer) {
    end_process(0);
}

// The product icon in every size the program carries, for every window of the program.
void set_default_icons() {
    GList* icons = nullptr;
    for (const int size : icon_sizes) {
        const auto png = icon_png(size);
        if (png.empty()) {
            continue;
        }
        const gobject_ptr<GInputStream> stream(
            g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr));
        if (GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream.get(), nullptr, nullptr)) {
            icons = g_list_append(icons, icon);
        }
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
}

// Closing the window ends the process at once: nothing is saved and no connection is closed.
void on_window_destroy(GtkWidget*, gpointer) {
    end_process(0);
}

} // namespace

void Impl::build(bool sandbox) {
    // The page keeps nothing in browser storage, so its data lives in memory only, and no folder is derived
    // from the program's name.
    const gobject_ptr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new_ephemeral());
    web_context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_sandbox_enabled(web_context.get(), sandbox ? TRUE : FALSE);
    // Only the page's own files are ever loaded, from memory: caching them again gains nothing (measured with
    // the dashboard idle: about 1.5 MiB less than the web-browser model). WebKit's memory-pressure settings
    // stay at their defaults: a 256 MB limit polled every 5 s freed about 2 MiB and doubled the processor
    // time of the hidden window.
    webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    const std::string scheme(context.page_scheme);
    webkit_web_context_register_uri_scheme(web_context.get(), scheme.c_str(), on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (options.automation) {
        webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
        g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
    }

    content.reset(webkit_user_content_manager_new());
    const std::string allowed = page_origin_prefix(context) + "*";
    const char* allow_list[] = {allowed.c_str(), nullptr};
    const std::string source(shell_script);
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content.get(),
                                                                           message_handler_name, nullptr);
    const std::string signal = std::string("script-message-with-reply-received::") + message_handler_name;
    g_signal_connect(content.get(), signal.c_str(), G_CALLBACK(on_script_message), this);

    const gobject_ptr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), options.developer_tools ? TRUE : FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);

    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): GObject's constructor takes properties as varargs.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context.get(),
                                        "user-content-manager", content.get(), "settings", settings.get(),
                                        "is-controlled-by-automation", options.automation ? TRUE : FALSE,
                                        nullptr));
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (options.automation) {
        g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    }

    const auto& settings_of_window = context.main_window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const std::string title(settings_of_window.title);
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), settings_of_window.size.width,
                                settings_of_window.size.height);
    // Only the minimum counts (GDK_HINT_MIN_SIZE); the gravity is named because GDK's has no zero value.
    GdkGeometry limits{.min_width = settings_of_window.minimum.width,
                       .min_height = settings_of_window.minimum.height,
                       .win_gravity = GDK_GRAVITY_NORTH_WEST};
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    set_default_icons();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
}

void Impl::load_entry() {
    assert_ui_thread();
    const std::string entry = page_origin_prefix(context) + std::string(context.main_window.entry_page);
    webkit_web_view_load_uri(view, entry.c_str());
}

namespace {

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "ended on request";
    }
    return "ended";
}

} // namespace

void Impl::page_started() {
    assert_ui_thread();
    const std::lock_guard lock(events_mutex);
    events.page_started();
}

// Without an answer to this the window stays blank for good: the view starts no web process by itself. A new
// load of the entry starts one, and a new page instance that asks for the state afresh; what the dead page
// was sent or still waited for goes with it.
void Impl::page_process_ended(WebKitWebProcessTerminationReason reason) {
    assert_ui_thread();
    page_started();
    const char* why = termination_text(reason);
    if (!recovery.reload_after_end(std::chrono::steady_clock::now())) {
        const auto& limits = recovery.options();
        std::fprintf(
            stderr,
            "halvaro-agent: the page's process ended (%s), %zu times within %lld s; the page is not "
            "loaded again\n",
            why, limits.ends_to_give_up,
            static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(limits.period).count()));
        return;
    }
    std::fprintf(stderr, "halvaro-agent: the page's process ended (%s); reloading the page\n", why);
    load_entry();
}

void Impl::queue_event(std::optional<std::string> kind, PageEvent event) {
    if (g_utf8_validate(event.event.data(), static_cast<gssize>(event.event.size()), nullptr) == FALSE) {
        std::fprintf(stderr, "halvaro-agent: an event whose name is not UTF-8 was dropped\n");
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool due = false;
    {
        const std::lock_guard lock(events_mutex);
        due = kind ? events.emit_kept(*kind, std::move(event), now) : events.emit(std::move(event), now);
    }
    // One hand-over is asked for at a time, and none while the window is full: the UI queue holds at most
    // one job for the events, however many wait, so the answers to commands never queue behind them.
    if (due) {
        ui->post([impl = shared_from_this()] { impl->hand_over(); });
    }
}

void Impl::hand_over() {
    assert_ui_thread();
    for (;;) {
        std::vector<PageDelivery> batch;
        {
            const std::lock_guard lock(events_mutex);
            batch = events.take();
        }
        if (batch.empty()) {
            return;
        }
        deliver(batch);
    }
}

namespace {

// What a call's completion needs: whom to tell, and which places in the window it frees.
struct DeliveryReceipt {
    std::weak_ptr<Impl> impl;
    std::uint64_t generation = 0;
    std::size_t count = 0;
    std::size_t bytes = 0;
};

// The page has run the delivery hook (or the call failed, its page gone): the window has room for more.
void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<DeliveryReceipt> receipt(static_cast<DeliveryReceipt*>(data));
    GError* raw_error = nullptr;
    const gobject_ptr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
    const gerror_ptr error(raw_error);
    const auto impl = receipt->impl.lock();
    if (!impl) {
        return;
    }
    {
        const std::lock_guard lock(impl->events_mutex);
        impl->events.delivered(receipt->generation, receipt->count, receipt->bytes);
    }
    impl->hand_over();
}

} // namespace

void Impl::deliver(const std::vector<PageDelivery>& batch) {
    assert_ui_thread();
    auto receipt = std::make_unique<DeliveryReceipt>(
        DeliveryReceipt{.impl = weak_from_this(), .generation = batch.front().generation});
    for (const auto& delivery : batch) {
        ++receipt->count;
        receipt->bytes += delivery.event.size();
    }
    const std::string text = page_event_batch_json(batch);
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "token",
                          g_variant_new_string(batch.front().page_token.c_str()));
    g_variant_builder_add(&arguments, "{sv}", "batch", g_variant_new_string(text.c_str()));
    // The payloads go in as an argument: no byte of them is ever part of the script's text. The call
    // completes once the page has taken the events, which frees their places in the window (the callback
    // owns the receipt from here on). The arguments stay the caller's: WebKit does not sink a floating
    // reference, and each call's arguments were never freed (the program grew by what it sent the page).
    GVariant* const argument_dict = g_variant_ref_sink(g_variant_builder_end(&arguments));
    webkit_web_view_call_async_javascript_function(view, deliver_events_body, -1, argument_dict, nullptr,
                                                   nullptr, nullptr, on_delivered, receipt.release());
    g_variant_unref(argument_dict);
}

void Impl::handle_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    assert_ui_thread();
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    // Every document the view shows can reach the message handler; only the page's own may use it. The view's
    // address is its main frame's, and navigation keeps subframes on the same origin.
    const char* shown = webkit_web_view_get_uri(view);
    if (shown == nullptr || !is_page_address(shown, context)) {
        pending->refuse("not allowed for this document");
        return;
    }
    const gchar_ptr text(jsc_value_to_json(value, 0));
    auto message = decode_page_message(text ? std::string_view(text.get()) : std::string_view("null"));
    if (!message) {
        pending->refuse(message.error().top().c_str());
        return;
    }
    if (auto* invoke = std::get_if<InvokeMessage>(&*message)) {
        handle_invoke(std::move(*invoke), std::move(pending));
        return;
    }
    if (auto* ready = std::get_if<ReadyMessage>(&*message)) {
        pending->send("{}");
        {
            const std::lock_guard lock(events_mutex);
            events.page_ready(std::move(ready->page_token));
        }
        hand_over();
        return;
    }
    if (auto* open = std::get_if<OpenLinkMessage>(&*message)) {
        open_link(open->address);
        pending->send("{}");
    }
}

void Impl::handle_invoke(InvokeMessage message, std::shared_ptr<PendingReply> pending) {
    const auto call_id = message.call_id;
    // The answer may come from any thread; it crosses to the UI thread through the one queue, and the reply
    // object moves along with it so that it is released there.
    Responder responder([queue = ui, pending = std::move(pending), call_id](const IpcAnswer& answer) mutable {
        auto text = encode_answer(call_id, answer);
        queue->post([reply = std::move(pending), text = std::move(text)] { reply->send(text); });
    });
    IpcCall call{.command = std::move(message.command),
                 .args = std::move(message.args),
                 .responder = std::move(responder)};
    bool taken = false;
    try {
        taken = invoke_handler && invoke_handler(call);
    } catch (const std::exception& error) {
        if (call.responder.pending()) {
            std::move(call.responder).reject("command " + call.command + " failed: " + error.what());
        }
        return;
    }
    if (!taken && call.responder.pending()) {
        std::move(call.responder).reject(command_not_found_text(call.command));
    }
}

void Impl::open_link(const std::string& address) const {
    if (!link_address_allowed(address)) {
        return;
    }
    GError* raw_error = nullptr;
    // GIO's default handler for the address's kind; no shell and no command line is involved.
    if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &raw_error) == FALSE) {
        const gerror_ptr error(raw_error);
        std::fprintf(stderr, "halvaro-agent: opening a link failed: %s\n",
                     error ? error->message : "unknown");
    }
}

DesktopShell::DesktopShell(std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

DesktopShell::~DesktopShell() = default;

support::Result<std::unique_ptr<DesktopShell>> DesktopShell::open(const ShellContext& context,
                                                                  DesktopOptions options) {
    close_remote_inspector(options.automation);
    const auto decision = environment_workarounds::apply();
    // GTK reads no option of ours: the command line belongs to the program.
    if (gtk_init_check(nullptr, nullptr) == FALSE) {
        const char* display = std::getenv("DISPLAY");
        return support::fail(std::string("cannot open display ") +
                             (display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)") +
                             ": no desktop to show the window on");
    }
    auto impl = std::make_shared<Impl>(context, options);
    impl->build(decision.sandbox);
    return std::unique_ptr<DesktopShell>(new DesktopShell(std::move(impl)));
}

void DesktopShell::set_invoke_handler(InvokeHandler handler) {
    impl_->assert_ui_thread();
    impl_->invoke_handler = std::move(handler);
}

void DesktopShell::watch_fd(int fd, std::function<void()> on_readable) {
    impl_->assert_ui_thread();
    run_whenever_readable(fd, std::move(on_readable));
}

void DesktopShell::emit(std::string event, support::Json payload) {
    emit_json_text(std::move(event), support::dump_json(payload));
}

void DesktopShell::emit_kept(std::string kind, std::string event, support::Json payload) {
    emit_kept_json_text(std::move(kind), std::move(event), support::dump_json(payload));
}

void DesktopShell::emit_json_text(std::string event, std::string payload_json) {
    impl_->queue_event(std::nullopt,
                       PageEvent{.event = std::move(event), .payload_json = std::move(payload_json)});
}

void DesktopShell::emit_kept_json_text(std::string kind, std::string event, std::string payload_json) {
    impl_->queue_event(std::move(kind),
                       PageEvent{.event = std::move(event), .payload_json = std::move(payload_json)});
}

void DesktopShell::present_main_window() {
    impl_->ui->post([impl = impl_] { gtk_window_present(GTK_WINDOW(impl->window)); });
}

void DesktopShell::run(std::function<void()> setup) {
    impl_->assert_ui_thread();
    impl_->load_entry();
    gtk_widget_show_all(impl_->window);
    gtk_window_present(GTK_WINDOW(impl_->window));
    if (setup) {
        // Once, as the loop starts.
        run_once_when_idle(std::move(setup));
    }
    gtk_main();
    end_process(0);
}

} // namespace halvaro::app
