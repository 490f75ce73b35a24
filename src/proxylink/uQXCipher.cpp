#include "proxylink/uQXCipher.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qx {
namespace {

constexpr std::array<std::uint16_t, 12> MixConstants{32634, 32574, 32562, 32382, 32142, 32010,
                                                     31794, 31722, 29454, 29874, 30270, 30390};

// Branch-free on purpose: the odd/even choices are as good as random, and mispredicted branches
// would cost more than the arithmetic.
constexpr std::uint16_t StepRegister(std::uint16_t x, std::uint16_t tap) {
    return static_cast<std::uint16_t>((x >> 1) + (tap & (0u - (x & 1u))));
}

// bit 9 of selector set ? ifSet : ifClear
constexpr unsigned SelectOnBit9(unsigned selector, unsigned ifSet, unsigned ifClear) {
    return ifClear ^ ((ifClear ^ ifSet) & (0u - ((selector >> 9) & 1u)));
}

constexpr std::uint8_t KeystreamByte(std::uint16_t r0, std::uint16_t r1, std::uint16_t r2) {
    unsigned v = SelectOnBit9(r0, r2, r1) & 0xFFFEu;
    v = (v + SelectOnBit9(r1, r2, r0)) & 0xFFFEu;
    v = (v + SelectOnBit9(r2, r1, r0)) & 0xFFFFu;
    return static_cast<std::uint8_t>(v >> 1);
}

// Jumping a register 16 bytes ahead at once. With M = 2·tap − 1 a step is x' = (x + (x&1)·M) / 2,
// exactly, because x/2 + tap never reaches 2^16 for these taps. Sixteen steps are therefore
// x16 = (x + c·M) / 2^16 where c ≡ −x·M⁻¹ (mod 2^16): bit i of c is whether step i added the tap.
// x + c·M is a multiple of 2^16, so its low half (x plus the low half of c·M) is 0 when x is 0 and
// carries exactly one otherwise: x16 = high half of c·M, plus one unless x is 0.
constexpr std::uint16_t JumpFactor(std::uint16_t tap) {
    const std::uint32_t m = 2u * tap - 1u;
    std::uint32_t inverse = m;  // right in the low 3 bits for any odd m; each round doubles that
    for (int i = 0; i < 4; ++i) inverse *= 2u - m * inverse;
    return static_cast<std::uint16_t>(0u - inverse);
}

constexpr std::uint16_t Jump16(std::uint16_t x, std::uint16_t tap) {
    const std::uint32_t c = static_cast<std::uint16_t>(x * static_cast<std::uint32_t>(JumpFactor(tap)));
    return static_cast<std::uint16_t>(((c * (2u * tap - 1u)) >> 16) + (x != 0 ? 1u : 0u));
}

constexpr bool JumpAgreesWithSteps(std::uint16_t tap) {
    for (std::uint32_t x = 0; x <= 0xFFFF; x += 251) {
        std::uint16_t stepped = static_cast<std::uint16_t>(x);
        for (int i = 0; i < 16; ++i) stepped = StepRegister(stepped, tap);
        if (stepped != Jump16(static_cast<std::uint16_t>(x), tap)) return false;
    }
    return true;
}

static_assert(JumpAgreesWithSteps(KeystreamTaps[0]) && JumpAgreesWithSteps(KeystreamTaps[1]) &&
                  JumpAgreesWithSteps(KeystreamTaps[2]),
              "the 16-byte jump must equal sixteen single steps");

#if defined(__SSE2__)

// Words 0..7 of a vector hold a register at 8 consecutive byte positions.
inline __m128i Select(__m128i mask, __m128i ifSet, __m128i ifClear) {
    return _mm_xor_si128(ifClear, _mm_and_si128(_mm_xor_si128(ifClear, ifSet), mask));
}

inline __m128i KeystreamWords(__m128i r0, __m128i r1, __m128i r2) {
    const __m128i bit9 = _mm_set1_epi16(0x200);
    const __m128i even = _mm_set1_epi16(static_cast<short>(0xFFFE));
    const __m128i m0 = _mm_cmpeq_epi16(_mm_and_si128(r0, bit9), bit9);
    const __m128i m1 = _mm_cmpeq_epi16(_mm_and_si128(r1, bit9), bit9);
    const __m128i m2 = _mm_cmpeq_epi16(_mm_and_si128(r2, bit9), bit9);
    __m128i v = _mm_and_si128(Select(m0, r2, r1), even);
    v = _mm_and_si128(_mm_add_epi16(v, Select(m1, r2, r0)), even);
    v = _mm_add_epi16(v, Select(m2, r1, r0));
    return _mm_and_si128(_mm_srli_epi16(v, 1), _mm_set1_epi16(0x00FF));
}

inline __m128i Jump16(__m128i x, __m128i factor, __m128i modulus) {
    const __m128i high = _mm_mulhi_epu16(_mm_mullo_epi16(x, factor), modulus);
    const __m128i isZero = _mm_cmpeq_epi16(x, _mm_setzero_si128());
    return _mm_add_epi16(_mm_sub_epi16(high, _mm_set1_epi16(-1)), isZero);
}

// blocks × 16 bytes, 16 positions side by side per register.
void XorKeystreamBlocks(TKeystream& keystream, std::uint8_t* data, std::size_t blocks) {
    alignas(16) std::uint16_t start[3][16];
    std::uint16_t r0 = keystream.R[0], r1 = keystream.R[1], r2 = keystream.R[2];
    for (int j = 0; j < 16; ++j) {
        r0 = StepRegister(r0, KeystreamTaps[0]);
        r1 = StepRegister(r1, KeystreamTaps[1]);
        r2 = StepRegister(r2, KeystreamTaps[2]);
        start[0][j] = r0;
        start[1][j] = r1;
        start[2][j] = r2;
    }
    __m128i x[3][2];
    __m128i factor[3], modulus[3];
    for (int k = 0; k < 3; ++k) {
        x[k][0] = _mm_load_si128(reinterpret_cast<const __m128i*>(&start[k][0]));
        x[k][1] = _mm_load_si128(reinterpret_cast<const __m128i*>(&start[k][8]));
        factor[k] = _mm_set1_epi16(static_cast<short>(JumpFactor(KeystreamTaps[k])));
        modulus[k] = _mm_set1_epi16(static_cast<short>(2 * KeystreamTaps[k] - 1));
    }
    for (std::size_t b = 0;;) {
        const __m128i low = KeystreamWords(x[0][0], x[1][0], x[2][0]);
        const __m128i high = KeystreamWords(x[0][1], x[1][1], x[2][1]);
        __m128i* p = reinterpret_cast<__m128i*>(data);
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), _mm_packus_epi16(low, high)));
        data += 16;
        if (++b == blocks) break;
        for (int k = 0; k < 3; ++k) {
            x[k][0] = Jump16(x[k][0], factor[k], modulus[k]);
            x[k][1] = Jump16(x[k][1], factor[k], modulus[k]);
        }
    }
    // Position 15 of the last block is the state after its last byte.
    for (int k = 0; k < 3; ++k) keystream.R[k] = static_cast<std::uint16_t>(_mm_extract_epi16(x[k][1], 7));
}

// Below this the 16 scalar steps that start the lanes cost more than they save.
constexpr std::size_t BlockPathMinimum = 64;

#endif

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

TDigest MixDigest(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key) {
    std::array<std::uint16_t, 12> w;
    w.fill(1);
    for (std::size_t k = 0; k < data.size(); ++k) {
        w[k % 12] = static_cast<std::uint16_t>(w[k % 12] + 2u * data[k]);
    }
    if (!key.empty()) {
        std::size_t i = 0;
        for (std::size_t j = 0; j <= 11; j += 2) {
            const unsigned b = key[i];
            w[j] = static_cast<std::uint16_t>(w[j] + (b & 0x0Fu) * 512u);
            w[j + 1] = static_cast<std::uint16_t>(w[j + 1] + (b & 0xF0u) * 32u);
            if (++i == key.size()) i = 0;
        }
    }
    std::uint16_t a = w[11];  // runs on from word to word and round to round
    for (int round = 0; round < 24; ++round) {
        for (std::size_t k = 0; k < 12; ++k) {
            a = static_cast<std::uint16_t>(a + w[k]);
            a = (a & 1u) != 0 ? static_cast<std::uint16_t>((a >> 1) + MixConstants[k])
                              : static_cast<std::uint16_t>(a >> 1);
            w[k] = a;
        }
    }
    TDigest out;
    for (std::size_t k = 0; k < DigestSize; ++k) out[k] = static_cast<std::uint8_t>(w[k] >> 1);
    return out;
}

TSecret SecretOfKey(std::string_view key) {
    TSecret secret;
    secret.reserve((key.size() + 1) / 2);
    for (std::size_t p = 0; p < key.size(); p += 2) {
        const int high = HexValue(key[p]);
        if (p + 1 == key.size()) {
            if (high < 0) return {};
            secret.push_back(static_cast<std::uint8_t>(high));
        } else {
            const int low = HexValue(key[p + 1]);
            if (high < 0 || low < 0) return {};
            secret.push_back(static_cast<std::uint8_t>(high * 16 + low));
        }
    }
    return secret;
}

std::array<std::uint8_t, DigestInputSize> DigestInput(std::span<const std::uint8_t> secret,
                                                      const THeader& header) {
    std::array<std::uint8_t, DigestInputSize> input{};
    std::copy_n(header.begin() + HeaderMarkerSize, DigestInputSize - HeaderMarkerSize,
                input.begin() + HeaderMarkerSize);
    std::copy_n(secret.begin(), std::min(secret.size(), SecretMaxSize), input.begin());
    return input;
}

TKeystream SeedKeystream(const TDigest& h1) {
    const auto word = [&h1](std::size_t i) { return static_cast<unsigned>(h1[i] | h1[i + 1] << 8); };
    TKeystream k;
    k.R[0] = static_cast<std::uint16_t>((word(0) & 0x1FFFu) * 2u + 1u);
    k.R[1] = static_cast<std::uint16_t>((word(2) & 0x1FFFu) * 2u + 1u);
    k.R[2] = static_cast<std::uint16_t>((word(4) & 0x3FFFu) * 2u + 1u);
    return k;
}

THeaderDigests HeaderDigests(std::span<const std::uint8_t> secret, const THeader& header) {
    const auto input = DigestInput(secret, header);
    const std::span<const std::uint8_t> salt(header.data() + SaltOffset, 4);
    THeaderDigests d;
    d.H1 = MixDigest(input, salt);
    d.H2 = MixDigest(input, d.H1);
    d.H3 = MixDigest(input, d.H2);
    return d;
}

void XorKeystreamBytewise(TKeystream& keystream, std::uint8_t* data, std::size_t n) {
    std::uint16_t r0 = keystream.R[0], r1 = keystream.R[1], r2 = keystream.R[2];
    for (std::size_t i = 0; i < n; ++i) {
        r0 = StepRegister(r0, KeystreamTaps[0]);
        r1 = StepRegister(r1, KeystreamTaps[1]);
        r2 = StepRegister(r2, KeystreamTaps[2]);
        data[i] ^= KeystreamByte(r0, r1, r2);
    }
    keystream.R = {r0, r1, r2};
}

void XorKeystream(TKeystream& keystream, std::uint8_t* data, std::size_t n) {
    if (keystream.IsZero()) return;  // zero registers stay zero and give a zero keystream
#if defined(__SSE2__)
    if (n >= BlockPathMinimum) {
        const std::size_t blocks = n / 16;
        XorKeystreamBlocks(keystream, data, blocks);
        data += blocks * 16;
        n -= blocks * 16;
    }
#endif
    XorKeystreamBytewise(keystream, data, n);
}

TBuiltHeader BuildHeader(bool encrypt, std::span<const std::uint8_t> secret, std::uint32_t salt) {
    TBuiltHeader built;
    THeader& h = built.Header;
    std::copy_n(ProgramIdentity.begin(), ProgramIdSize, h.begin() + ProgramIdOffset);
    std::copy(SoftwareIdentity.begin(), SoftwareIdentity.end(), h.begin() + SoftwareIdOffset);
    h[FlagsOffset] = static_cast<std::uint8_t>(FlagHeader | (encrypt ? FlagEnciphered : 0) | FlagProof);
    for (std::size_t i = 0; i < 4; ++i) h[SaltOffset + i] = static_cast<std::uint8_t>(salt >> (8 * i));
    const THeaderDigests d = HeaderDigests(secret, h);
    if (encrypt) built.Keystream = SeedKeystream(d.H1);
    std::copy_n(d.H2.begin(), CheckSize, h.begin() + CheckOffset);
    std::copy_n(d.H3.begin(), ProofSize, built.ExpectedProof.begin());
    std::copy(HeaderMarker.begin(), HeaderMarker.end(), h.begin());
    return built;
}

TVerifyResult VerifyHeader(std::span<const std::uint8_t> secret, const THeader& header, TKeystream& keystream,
                           TProof& proofToSend) {
    if (!std::equal(HeaderMarker.begin(), HeaderMarker.end(), header.begin())) {
        keystream.Clear();
        return vrNoHeader;
    }
    const THeaderDigests d = HeaderDigests(secret, header);
    keystream = SeedKeystream(d.H1);
    if (!std::equal(d.H2.begin(), d.H2.begin() + CheckSize, header.begin() + CheckOffset)) {
        return vrWrongSecret;
    }
    std::copy_n(d.H3.begin(), ProofSize, proofToSend.begin());
    if ((header[FlagsOffset] & FlagEnciphered) == 0) {
        keystream.Clear();
        return vrPlain;
    }
    return vrEnciphered;
}

}  // namespace qx
