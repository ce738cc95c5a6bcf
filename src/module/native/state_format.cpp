/*
 * Turns field values into a byte vector and back, and wraps the result in a checksummed frame. A
 * Writer only appends; its bytes go through seal, and open later hands the payload range to a
 * Reader. Fields carry no names or types, so reads must follow the exact order of the writes.
 * Every read ends in take, which alone moves the Reader's position, and bad input surfaces as
 * StateError.
 */
#include "module/native/state_format.hpp"

#include <array>
#include <cmath>
#include <cstring>

namespace quorbin {
namespace state {

namespace {

// On a little-endian host a double's bytes are already in file order, so
// long vectors move as one block.
constexpr bool kLittleEndianHost = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Each entry is its index pushed through eight shift steps, low bit first. Index 128 shifts down
// to 1 in seven steps, and the eighth finds the low bit set, so table[128] is 0xEDB88320.
std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

// Starts at the highest byte so that p[0] ends up lowest: 34 12 00 00 gives 0x1234 on any host.
std::uint64_t load_le(const unsigned char* p, int bytes) {
    std::uint64_t v = 0;
    for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | p[k];
    return v;
}

}  // namespace

std::uint32_t crc32(const unsigned char* data, std::size_t size) {
    // Built once, on the first call; C++ makes this initialisation thread-safe.
    static const std::array<std::uint32_t, 256> table = make_crc_table();
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    // With no input the two inversions cancel, so the checksum of zero bytes is 0.
    return c ^ 0xFFFFFFFFu;
}

void Writer::u32(std::uint32_t v) {
    for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

void Writer::u64(std::uint64_t v) {
    for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<unsigned char>(v >> (8 * k)));
}

void Writer::f64(double v) {
    std::uint64_t bits;
    // Copies the bit pattern instead of converting the value, so NaN payloads and the sign of -0.0
    // survive.
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void Writer::text(const std::string& s) {
    // The length is in bytes and no terminator is written, so embedded zero bytes are kept.
    u64(s.size());
    raw(s.data(), s.size());
}

void Writer::doubles(const std::vector<double>& v) {
    u64(v.size());
    if (kLittleEndianHost) {
        raw(v.data(), v.size() * sizeof(double));
        return;
    }
    for (double x : v) f64(x);
}

void Writer::ints(const std::vector<std::int32_t>& v) {
    u64(v.size());
    for (std::int32_t x : v) i32(x);
}

void Writer::raw(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + size);
}

const unsigned char* Reader::take(std::size_t n, const char* what) {
    // Compares with what is left instead of adding n to pos_, which could wrap for a huge n. On
    // failure pos_ stays put, so it never passes size_ and remaining() cannot underflow.
    if (n > remaining())
        throw StateError("truncated data (" + std::string(what) + " needs " + std::to_string(n) +
                         " bytes at offset " + std::to_string(pos_) + ", " +
                         std::to_string(remaining()) + " left)");
    const unsigned char* p = data_ + pos_;
    pos_ += n;
    return p;
}

std::uint8_t Reader::u8() {
    return *take(1, "a byte");
}
std::uint32_t Reader::u32() {
    return static_cast<std::uint32_t>(load_le(take(4, "an integer"), 4));
}
std::uint64_t Reader::u64() {
    return load_le(take(8, "an integer"), 8);
}

double Reader::f64() {
    const std::uint64_t bits = load_le(take(8, "a number"), 8);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

bool Reader::boolean() {
    const std::uint8_t v = u8();
    // Values 2 to 255 are refused, not read as true.
    if (v > 1) throw StateError("damaged data (a flag holds " + std::to_string(v) + ")");
    return v == 1;
}

std::size_t Reader::count(std::size_t min_bytes, const char* what) {
    const std::uint64_t c = u64();
    // Dividing avoids the overflow that c * min_bytes could hit. With 20 bytes left and 8 per
    // element, 20 / 8 allows 2, so a claim of 3 is refused.
    if (min_bytes > 0 && c > remaining() / min_bytes)
        throw StateError(std::string("damaged data (") + what + " claims " + std::to_string(c) +
                         " elements but only " + std::to_string(remaining()) + " bytes remain)");
    if (min_bytes == 0 && c > remaining())
        throw StateError(std::string("damaged data (") + what + " claims " + std::to_string(c) +
                         " elements)");
    return static_cast<std::size_t>(c);
}

std::string Reader::text() {
    const std::size_t n = count(1, "a text");
    const unsigned char* p = take(n, "a text");
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::vector<double> Reader::doubles() {
    const std::size_t n = count(8, "a vector");
    std::vector<double> v(n);
    if (kLittleEndianHost) {
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (n) std::memcpy(v.data(), take(n * sizeof(double), "a vector"), n * sizeof(double));
        return v;
    }
    for (std::size_t i = 0; i < n; ++i) v[i] = f64();
    return v;
}

std::vector<std::int32_t> Reader::ints() {
    const std::size_t n = count(4, "a vector");
    std::vector<std::int32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = i32();
    return v;
}

std::vector<unsigned char> seal(std::uint32_t class_tag,
                                const std::vector<unsigned char>& payload) {
    Writer w;
    w.raw(kMagic, sizeof kMagic);
    w.u32(kFormatVersion);
    w.u32(class_tag);
    w.u64(payload.size());
    w.raw(payload.data(), payload.size());
    // The checksum is computed before u32 appends it, so it covers header and payload but not
    // itself.
    w.u32(crc32(w.bytes().data(), w.bytes().size()));
    // bytes() returns an lvalue reference, so without the move the whole buffer would be copied.
    return std::move(w.bytes());
}

Envelope open(const unsigned char* data, std::size_t size) {
    if (size == 0) throw StateError("empty data");
    // Tested before the minimum size, so short foreign data is reported as foreign and not as
    // truncated.
    if (size < sizeof kMagic || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        throw StateError("not a quorbin estimator state (bad magic bytes)");
    if (size < kHeaderSize + kTrailerSize)
        throw StateError("truncated data (" + std::to_string(size) +
                         " bytes, the header alone takes " +
                         std::to_string(kHeaderSize + kTrailerSize) + ")");
    Reader header(data + sizeof kMagic, kHeaderSize - sizeof kMagic);
    const std::uint32_t version = header.u32();
    if (version != kFormatVersion)
        throw StateError("unsupported format version " + std::to_string(version) +
                         " (this build reads version " + std::to_string(kFormatVersion) + ")");
    Envelope env;
    env.class_tag = header.u32();
    const std::uint64_t length = header.u64();
    // The size check above keeps this from wrapping: 38 bytes in all leave 38 - 24 - 4 = 10 for
    // the payload.
    const std::size_t available = size - kHeaderSize - kTrailerSize;
    if (length != available)
        throw StateError(length > available
                             ? "truncated data (the payload holds " + std::to_string(available) +
                                   " of " + std::to_string(length) + " bytes)"
                             : "damaged data (" + std::to_string(available - length) +
                                   " unexpected bytes after the payload)");
    const std::size_t body = kHeaderSize + available;
    Reader trailer(data + body, kTrailerSize);
    if (trailer.u32() != crc32(data, body)) throw StateError("damaged data (checksum mismatch)");
    // Points into the caller's buffer, which must outlive the Envelope and any Reader made on it.
    env.payload = data + kHeaderSize;
    env.payload_size = available;
    return env;
}

}  // namespace state
}  // namespace quorbin
