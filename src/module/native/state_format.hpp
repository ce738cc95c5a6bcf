#pragma once
// The binary envelope of a serialised estimator state and the bounds-checked
// readers and writers of its fields. Everything is little-endian:
//
//   offset  size  field
//   0       8     magic "QRBNSTAT"
//   8       4     format version (u32)
//   12      4     class tag (u32)
//   16      8     payload length L (u64)
//   24      L     payload: the class's fields in a fixed order
//   24+L    4     CRC-32 (IEEE) of bytes 0 .. 24+L
//
// Payload fields: u8 booleans (0 or 1), i32/u32/i64/u64 integers, f64 as
// their IEEE bit pattern, and counted sequences (a u64 count followed by
// the elements). Every count is checked against the bytes that remain
// before anything is allocated, so no length field can make the reader
// allocate more than the input could hold or read past its end.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorbin {
namespace state {

constexpr char kMagic[8] = {'Q', 'R', 'B', 'N', 'S', 'T', 'A', 'T'};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 24;
constexpr std::size_t kTrailerSize = 4;

// Damaged, foreign or inconsistent state bytes; reaches Python as ValueError
// with the message "quorbin state: <reason>".
class StateError : public std::invalid_argument {
public:
    explicit StateError(const std::string& reason)
        : std::invalid_argument("quorbin state: " + reason) {}
};

std::uint32_t crc32(const unsigned char* data, std::size_t size);

class Writer {
public:
    void u8(std::uint8_t v) { bytes_.push_back(v); }
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f64(double v);
    void boolean(bool v) { u8(v ? 1 : 0); }
    void text(const std::string& s);
    void doubles(const std::vector<double>& v);
    void ints(const std::vector<std::int32_t>& v);
    void raw(const void* data, std::size_t size);

    std::vector<unsigned char>& bytes() { return bytes_; }

private:
    std::vector<unsigned char> bytes_;
};

class Reader {
public:
    Reader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t u8();
    std::uint32_t u32();
    std::uint64_t u64();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64();
    bool boolean();
    std::string text();
    std::vector<double> doubles();
    std::vector<std::int32_t> ints();
    // A count of elements that each take at least min_bytes more bytes:
    // refused when the remaining input cannot hold them.
    std::size_t count(std::size_t min_bytes, const char* what);

    std::size_t remaining() const { return size_ - pos_; }
    std::size_t position() const { return pos_; }

private:
    const unsigned char* take(std::size_t n, const char* what);

    const unsigned char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Frames a payload: header, payload, checksum.
std::vector<unsigned char> seal(std::uint32_t class_tag, const std::vector<unsigned char>& payload);

struct Envelope {
    std::uint32_t class_tag = 0;
    const unsigned char* payload = nullptr;
    std::size_t payload_size = 0;
};

// Checks magic, version, length and checksum; returns the payload.
Envelope open(const unsigned char* data, std::size_t size);

}  // namespace state
}  // namespace quorbin
