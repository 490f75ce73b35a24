#pragma once
// The link cipher's primitives: the 6-byte digest, the secret taken from a site's hexadecimal Key,
// the 48-byte header that proves knowledge of the secret, and the keystream that enciphers the data
// behind it. The same bytes travel on a live proxy link and sit at the front of the buffers' data
// files, so every byte here must match what the remote buffers compute.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qx {

// Header layout, as it travels.
inline constexpr std::size_t HeaderSize = 48;
inline constexpr std::size_t HeaderMarkerSize = 17;  // also the most of the secret that is used
inline constexpr std::size_t ProgramIdOffset = 17;
inline constexpr std::size_t ProgramIdSize = 6;
inline constexpr std::size_t SoftwareIdOffset = 23;
inline constexpr std::size_t SoftwareIdSize = 16;
inline constexpr std::size_t FlagsOffset = 39;
inline constexpr std::size_t SaltOffset = 40;  // 32-bit little-endian
inline constexpr std::size_t CheckOffset = 44;
inline constexpr std::size_t CheckSize = 4;
inline constexpr std::size_t DigestInputSize = 40;  // bytes 0..39, the secret in place of the marker
inline constexpr std::size_t SecretMaxSize = HeaderMarkerSize;
inline constexpr std::size_t ProofSize = 4;
inline constexpr std::size_t DigestSize = 6;

inline constexpr std::uint8_t FlagHeader = 0x01;      // always set
inline constexpr std::uint8_t FlagEnciphered = 0x02;  // the data after the header is enciphered
inline constexpr std::uint8_t FlagProof = 0x04;       // the sender takes part in the proof exchange

inline constexpr std::array<std::uint8_t, HeaderMarkerSize> HeaderMarker{
    0x01, 0xFC, '{', 'Q', 'X', ':', 'A', '0', '0', '1', 'C', '0', '0', '1', '}', 0xFC, 0x01};
inline constexpr std::string_view ProgramIdentity = "qxcollect";  // its first 6 characters go out
inline constexpr std::string_view SoftwareIdentity = "PC-software";

// Register taps of the keystream, in stepping order.
inline constexpr std::array<std::uint16_t, 3> KeystreamTaps{2696, 6242, 7092};

using THeader = std::array<std::uint8_t, HeaderSize>;
using TDigest = std::array<std::uint8_t, DigestSize>;
using TProof = std::array<std::uint8_t, ProofSize>;
using TSecret = std::vector<std::uint8_t>;

// The three 16-bit registers of one direction. All zero: the data passes unchanged, which is how a
// plain link runs through the same code.
struct TKeystream {
    std::array<std::uint16_t, 3> R{0, 0, 0};

    bool IsZero() const { return (R[0] | R[1] | R[2]) == 0; }
    void Clear() { R = {0, 0, 0}; }
    bool operator==(const TKeystream&) const = default;
};

// The digest of data (the 40-byte digest input) under a key of 4 or 6 bytes. Only the first 6 key
// bytes take part; a shorter key is repeated. An empty key adds nothing.
TDigest MixDigest(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);

// The secret of a Key text: hexadecimal pairs from the start, an odd last digit read alone; any pair
// that is not hexadecimal gives the empty secret. Not cut: the header uses at most SecretMaxSize.
TSecret SecretOfKey(std::string_view key);

// Bytes 0..39 of header with the marker replaced by the secret (cut to 17 bytes, zero-padded).
std::array<std::uint8_t, DigestInputSize> DigestInput(std::span<const std::uint8_t> secret,
                                                      const THeader& header);

// Registers seeded from a header's first digest H1.
TKeystream SeedKeystream(const TDigest& h1);

// H1, H2 and H3 of one header: H1 seeds the keystream, H2[0..3] is the check value, H3[0..3] the
// proof that the receiver returns.
struct THeaderDigests {
    TDigest H1{}, H2{}, H3{};
};
THeaderDigests HeaderDigests(std::span<const std::uint8_t> secret, const THeader& header);

// Steps the registers once per byte and XORs each byte with the keystream. Enciphering and
// deciphering are the same call; the registers carry on across calls.
void XorKeystream(TKeystream& keystream, std::uint8_t* data, std::size_t n);

// The same, one byte at a time and nothing else: the definition the block paths must agree with.
void XorKeystreamBytewise(TKeystream& keystream, std::uint8_t* data, std::size_t n);

// The ways of making the keystream. XorKeystream takes the fastest this processor has; tests and
// benchmarks name them to compare them.
enum class TKeystreamPath { Bytewise, Sse2, Avx2 };
bool KeystreamPathAvailable(TKeystreamPath path);
// XorKeystream by the given path, at any length; only for a path that is available.
void XorKeystreamOn(TKeystreamPath path, TKeystream& keystream, std::uint8_t* data, std::size_t n);

// One header of ours: its bytes, the registers for what we send behind it (zero unless encrypt) and
// the proof the peer must return for it.
struct TBuiltHeader {
    THeader Header{};
    TKeystream Keystream;
    TProof ExpectedProof{};
};
TBuiltHeader BuildHeader(bool encrypt, std::span<const std::uint8_t> secret, std::uint32_t salt);

enum TVerifyResult : int {
    vrNoHeader = 0,     // no marker: plain data
    vrWrongSecret = 1,  // check value does not match our secret
    vrEnciphered = 2,   // verified, the data behind it is enciphered
    vrPlain = 3,        // verified, the data behind it is plain
};

// Checks a received header against our secret. Sets keystream to the receive registers (zero for
// vrNoHeader and vrPlain) and, when verified, proofToSend to the proof we owe the sender.
TVerifyResult VerifyHeader(std::span<const std::uint8_t> secret, const THeader& header, TKeystream& keystream,
                           TProof& proofToSend);

inline std::uint32_t HeaderSalt(const THeader& header) {
    return static_cast<std::uint32_t>(header[SaltOffset]) |
           static_cast<std::uint32_t>(header[SaltOffset + 1]) << 8 |
           static_cast<std::uint32_t>(header[SaltOffset + 2]) << 16 |
           static_cast<std::uint32_t>(header[SaltOffset + 3]) << 24;
}

}  // namespace qx
