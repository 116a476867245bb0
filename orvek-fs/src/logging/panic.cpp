/*
 * Reports fatal failures and then aborts the process. Both panic() and the terminate handler build
 * a PanicInfo and pass it to the current hook, which at first only prints to standard error.
 * Installing the logging hook wraps the one before it, so a panic is logged first and then handed
 * down the chain. A mutex guards the hook, which is copied out before it is called.
 */
#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "logging/format.hpp"
#include "orvek_fs/logging.hpp"

namespace orvek_fs::logging {

namespace lg = orvek_base::log;

namespace {

constexpr const char* kPanicTarget = "orvek_fs::logging";

std::string location_text(const PanicInfo& info) {
    if (!info.location) return "<unknown>";
    return fmt::format("{}:{}:{}", info.location->file_name(), info.location->line(), info.location->column());
}

std::string thread_name() {
    char name[64] = {};
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0 || name[0] == 0) return {};
    return name;
}

// Thread number 7 named "sync" gives: Thread { id: ThreadId(07), name: Some("sync") }. Without a
// name the last part is None.
std::string thread_description() {
    auto name = thread_name();
    return fmt::format("Thread {{ id: {}, name: {} }}", thread_id_text(thread_number()),
                       name.empty() ? std::string("None") : fmt::format("Some(\"{}\")", name));
}

void default_hook(const PanicInfo& info) {
    auto name = thread_name();
    auto text = fmt::format("thread '{}' panicked at {}:\n{}\n", name.empty() ? "<unnamed>" : name,
                            location_text(info), info.payload.value_or("<unknown payload>"));
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::mutex g_hook_mu;
std::function<void(const PanicInfo&)> g_hook = default_hook;

void run_hook(const PanicInfo& info) {
    std::function<void(const PanicInfo&)> hook;
    {
        // The lock covers the copy only, so a hook that itself panics or installs another hook
        // does not block on this mutex.
        std::lock_guard lk(g_hook_mu);
        hook = g_hook;
    }
    if (hook) hook(info);
}

[[noreturn]] void on_terminate() {
    PanicInfo info;
    if (auto ep = std::current_exception()) {
        try {
            // Rethrowing is how the type of the current exception is found. A type not caught by
            // name leaves the payload unset, and the hooks then print "<unknown payload>".
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            info.payload = e.what();
        } catch (const std::string& s) {
            info.payload = s;
        } catch (const char* s) {
            info.payload = std::string(s);
        } catch (...) {
        }
    } else {
        info.payload = "terminate called without an active exception";
    }
    run_hook(info);
    std::abort();
}

std::string backtrace_text() {
    void* frames[64];
    int n = ::backtrace(frames, 64);
    // backtrace_symbols returns one allocated block, so a single free releases the names. It
    // returns null on failure; the frames then show "?" and free accepts the null.
    char** names = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        out += fmt::format("{:4}: {}", i, names ? names[i] : "?");
        if (i + 1 < n) out.push_back('\n');
    }
    std::free(names);
    return out;
}

}  // namespace

void tracing_panic_hook(const PanicInfo& info) {
    ORVEK_ERROR(kPanicTarget, fmt::format("panic on {} at {}: {}", thread_description(), location_text(info),
                                     info.payload.value_or("<unknown payload>")));
    // The backtrace is a separate record, so the panic message is already logged before the stack
    // is walked.
    ORVEK_ERROR(kPanicTarget, "backtrace:\n" + backtrace_text());
}

void install_panic_hook() {
    std::lock_guard lk(g_hook_mu);
    // The old hook moves into the new closure while the lock is held, so no thread can copy the
    // emptied g_hook. Each call adds a link: after two calls a panic is logged twice before
    // default_hook prints it.
    auto previous = std::move(g_hook);
    g_hook = [previous = std::move(previous)](const PanicInfo& info) {
        tracing_panic_hook(info);
        if (previous) previous(info);
    };
    std::set_terminate(on_terminate);
}

void panic(std::string_view message, std::source_location where) {
    // The hook runs on the panicking thread, so the thread name, number and backtrace are those of
    // the caller. abort() then ends the process without unwinding, and destructors do not run.
    run_hook(PanicInfo{std::string(message), where});
    std::abort();
}

}  // namespace orvek_fs::logging
