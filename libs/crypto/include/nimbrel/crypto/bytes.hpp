#pragma once
// Byte buffers as the crypto helpers take and give them.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::crypto {

using Bytes = std::vector<std::uint8_t>;

// A read-only view of bytes that accepts whatever the caller holds: text,
// byte vectors, arrays or spans. It never owns the bytes.
class ByteView {
public:
    ByteView() = default;
    ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    ByteView(std::string_view s) : data_(reinterpret_cast<const std::uint8_t*>(s.data())), size_(s.size()) {}
    ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
    ByteView(const char* s) : ByteView(std::string_view(s)) {}
    ByteView(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}
    ByteView(const Bytes& b) : data_(b.data()), size_(b.size()) {}
    template <std::size_t N>
    ByteView(const std::array<std::uint8_t, N>& a) : data_(a.data()), size_(N) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view as_chars() const { return {reinterpret_cast<const char*>(data_), size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

inline std::string to_string(ByteView b) { return std::string(b.as_chars()); }
inline Bytes to_bytes(ByteView b) { return Bytes(b.data(), b.data() + b.size()); }

}  // namespace nimbrel::crypto
