/*
 * Turns thread numbers, doubles and log fields into the text that the log sinks write. Fields are
 * appended to a buffer owned by the caller, and what that buffer already holds decides whether a
 * separating space is written. Apart from the counter behind the thread numbers, nothing here is
 * shared between threads.
 */
#include "logging/format.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <variant>

#include <fmt/format.h>

namespace orvek_fs::logging {

namespace lg = orvek_base::log;

namespace {
std::atomic<std::uint64_t> g_next_thread{1};
}

std::uint64_t thread_number() {
    // The thread_local initialiser runs once per thread, on its first call, so a thread keeps its
    // number for life and the atomic counter gives no number to two threads.
    thread_local const std::uint64_t n = g_next_thread.fetch_add(1);
    return n;
}

std::string thread_id_text(std::uint64_t number) { return fmt::format("ThreadId({:02})", number); }

std::string debug_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    double a = std::fabs(v);
    char buf[64];
    // Fixed notation covers zero and magnitudes from 1e-4 up to but excluding 1e16; 3 comes out of
    // to_chars as "3" and gets ".0" appended.
    if (a == 0 || (a >= 1e-4 && a < 1e16)) {
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
        std::string s(buf, r.ptr);
        if (s.find('.') == std::string::npos) s += ".0";
        return s;
    }
    // Shortest digits in exponent form, written "1e20" / "1.5e-5".
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // to_chars writes a sign and at least two exponent digits. For "1.5e-05" the mantissa is "1.5"
    // and the exponent "-05"; the sign and leading zero are skipped and "-" is put back, giving
    // "1.5e-5". For "1e+20" the plus is dropped.
    auto e = s.find('e');
    std::string mant = s.substr(0, e);
    std::string exp = s.substr(e + 1);
    bool neg = !exp.empty() && exp[0] == '-';
    std::size_t digits = (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) ? 1 : 0;
    while (digits + 1 < exp.size() && exp[digits] == '0') ++digits;
    return mant + "e" + (neg ? "-" : "") + exp.substr(digits);
}

std::string plain_double(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation of very large or very small doubles runs to more than 300 characters, hence
    // the larger buffer than in debug_double.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

void append_field(std::string& buf, const lg::Field& field, FieldStyle style, bool styled) {
    const auto& v = field.value.storage();
    if (std::holds_alternative<lg::Empty>(v)) return;
    if (field.name.starts_with("log.")) return;
    std::string value;
    if (auto* s = std::get_if<std::string>(&v)) {
        // A message stays unquoted even in Debug style, but still passes through escape_line.
        value = style == FieldStyle::Debug && field.name != "message" ? field.value.render() : lg::escape_line(*s);
    } else if (auto* d = std::get_if<lg::Display>(&v)) {
        value = lg::escape_line(d->text);
    } else if (auto* f = std::get_if<double>(&v)) {
        value = debug_double(*f);
    } else {
        value = field.value.render();
    }
    if (field.name == "message") {
        buf += value;
        return;
    }
    if (!buf.empty()) buf.push_back(' ');
    if (styled) {
        buf += ansi::kItalic;
        buf += field.name;
        buf += ansi::kReset;
        buf += ansi::kDim;
        buf.push_back('=');
        buf += ansi::kReset;
    } else {
        buf += field.name;
        buf.push_back('=');
    }
    buf += value;
}

void append_fields(std::string& buf, const std::vector<lg::Field>& fields, FieldStyle style, bool styled) {
    for (const auto& f : fields) append_field(buf, f, style, styled);
}

}  // namespace orvek_fs::logging
