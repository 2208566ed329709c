// Fixed-capacity, always zero-terminated text.
//
// Every fixed-size text field of the update command (request fields, command
// lines, paths, version strings) is a Text<N>: N bytes of storage, at most
// N - 1 characters and a terminating zero. Whatever is stored, appended or
// formatted into it is cut at the limit, never written past it.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

template <std::size_t N> struct Text {
    static_assert(N >= 1, "a text needs room for its terminating zero");
    static constexpr std::size_t kCapacity = N - 1;

    Text() = default;
    Text(const char* s) { set(s); }

    const char* c_str() const { return buf; }
    const char* data() const { return buf; }
    std::size_t size() const { return strnlen(buf, N); }
    bool empty() const { return buf[0] == '\0'; }
    std::string_view view() const { return std::string_view(buf, size()); }
    operator std::string_view() const { return view(); }

    // Zero the whole buffer (the state of a zero-filled allocation).
    void clear() { std::memset(buf, 0, N); }

    // Replace the content with at most kCapacity characters of s.
    Text& set(std::string_view s) {
        clear();
        std::size_t n = s.size() < kCapacity ? s.size() : kCapacity;
        std::memcpy(buf, s.data(), n);
        return *this;
    }
    Text& set(const char* s) { return set(std::string_view(s ? s : "")); }

    // Append as much of s as still fits.
    Text& append(std::string_view s) {
        std::size_t used = size();
        std::size_t room = kCapacity - used;
        std::size_t n = s.size() < room ? s.size() : room;
        std::memcpy(buf + used, s.data(), n);
        buf[used + n] = '\0';
        return *this;
    }
    Text& append(const char* s) { return append(std::string_view(s ? s : "")); }

    // printf into the text, replacing it; the result is cut at the limit.
    // Returns the length the full result would have had (as snprintf does),
    // so a caller can tell that something was cut.
    __attribute__((format(printf, 2, 3))) int format(const char* fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int n = vformat(fmt, ap);
        va_end(ap);
        return n;
    }
    int vformat(const char* fmt, va_list ap) {
        clear();
        return std::vsnprintf(buf, N, fmt, ap);
    }

    // printf appended to the current content, cut at the limit.
    __attribute__((format(printf, 2, 3))) int appendf(const char* fmt, ...) {
        std::size_t used = size();
        va_list ap;
        va_start(ap, fmt);
        int n = std::vsnprintf(buf + used, N - used, fmt, ap);
        va_end(ap);
        return n;
    }

    bool operator==(std::string_view s) const { return view() == s; }

    // Stores one character at a position within the capacity (a zero ends the
    // text there); a position beyond it is ignored.
    void put(std::size_t pos, char c) {
        if (pos < kCapacity) {
            buf[pos] = c;
        }
    }

    // Lets a reader fill the storage: fn(dst, room) stores at most room bytes
    // at dst and returns how many (negative on failure). The text is cleared
    // first and stays terminated within its capacity whatever fn stores.
    template <class F> auto fill(std::size_t room, F&& fn) {
        clear();
        if (room > kCapacity) {
            room = kCapacity;
        }
        auto n = fn(buf, room);
        buf[N - 1] = '\0';
        return n;
    }

    // Lets an in-place editor (a tokenizer that ends words with zeros) work on
    // the storage: fn(buf, capacity) may change any byte before the last; the
    // text stays terminated within its storage.
    template <class F> auto edit(F&& fn) {
        auto r = fn(buf, kCapacity);
        buf[N - 1] = '\0';
        return r;
    }

    // For a record filled by a driver through its address: makes sure the
    // text ends within its storage.
    void seal() { buf[N - 1] = '\0'; }

  private:
    char buf[N] = {};
};
