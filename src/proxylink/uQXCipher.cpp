#include "proxylink/uQXCipher.h"

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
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

// The block paths read each register's future from a table instead of stepping it. With M = 2·tap − 1
// a step is x' = (x + (x&1)·M) / 2, exactly (x/2 + tap never reaches 2^16 for these taps), so 2x' ≡ x
// (mod M). A register above M falls below it within 16 steps and never leaves [0, M] again; on
// [1, M − 1] a step is multiplication by 2⁻¹ mod M, a permutation, so every value there lies on a
// cycle, and 0 and M stay put. The cycles are short (at most 6540 values), so a register's next bytes
// are a window into its cycle.
//
// Only bits 1 to 9 of a register matter. The two masks of bit 0 in KeystreamByte only drop carries
// out of bit 0, so the byte is ((S1 >> 1) + (S2 >> 1) + (S3 >> 1)) mod 256 for the three selected
// registers S1..S3: the tables hold bits 1..8 as a byte and bit 9 as a byte mask, and the keystream is
// made in byte lanes, 16 or 32 bytes at a time.
constexpr std::uint16_t CycleModulus(std::uint16_t tap) {
    return static_cast<std::uint16_t>(2 * tap - 1);
}

constexpr bool StaysBelowModulus(std::uint16_t tap) {
    const std::uint32_t m = CycleModulus(tap);
    for (std::uint32_t x = 0; x <= 0xFFFF; ++x) {
        if (((x + (x & 1u) * m) >> 1) != StepRegister(static_cast<std::uint16_t>(x), tap)) return false;
        if (x <= m && StepRegister(static_cast<std::uint16_t>(x), tap) > m) return false;
    }
    return true;
}

static_assert(StaysBelowModulus(KeystreamTaps[0]) && StaysBelowModulus(KeystreamTaps[1]) &&
                  StaysBelowModulus(KeystreamTaps[2]),
              "a step must be the exact halving modulo 2·tap − 1 and never leave [0, 2·tap − 1]");

#if defined(__x86_64__)

constexpr std::size_t WindowSize = 32;  // the widest block; every cycle is stored with this much run-on

// The cycles of one register, laid end to end, each followed by the first WindowSize values of its
// continuation, so that a window from any position of a cycle is one straight read.
struct TRegisterCycles {
    struct TCycle {
        std::uint32_t Start, Length;
    };
    std::uint16_t Modulus = 0;
    std::vector<std::uint8_t> Half;    // bits 1..8 of the value at each position
    std::vector<std::uint8_t> Bit9;    // 0xFF where bit 9 is set
    std::vector<std::uint16_t> Value;  // the value itself
    std::vector<TCycle> Cycles;
    std::vector<std::uint32_t> Position;  // of each value 0..Modulus
    std::vector<std::uint16_t> CycleOf;   // of each value 0..Modulus

    explicit TRegisterCycles(std::uint16_t tap) : Modulus(CycleModulus(tap)) {
        constexpr std::uint32_t None = 0xFFFFFFFFu;
        Position.assign(Modulus + 1u, None);
        CycleOf.resize(Modulus + 1u);
        std::vector<std::uint16_t> cycle;
        for (std::uint32_t first = 0; first <= Modulus; ++first) {
            if (Position[first] != None) continue;
            cycle.clear();
            std::uint16_t x = static_cast<std::uint16_t>(first);
            do {
                cycle.push_back(x);
                x = StepRegister(x, tap);
            } while (x != first);
            const TCycle c{static_cast<std::uint32_t>(Value.size()),
                           static_cast<std::uint32_t>(cycle.size())};
            for (std::uint32_t i = 0; i < c.Length + WindowSize; ++i) {
                const std::uint16_t v = cycle[i % c.Length];
                if (i < c.Length) {
                    Position[v] = c.Start + i;
                    CycleOf[v] = static_cast<std::uint16_t>(Cycles.size());
                }
                Value.push_back(v);
                Half.push_back(static_cast<std::uint8_t>(v >> 1));
                Bit9.push_back((v & 0x200u) != 0 ? 0xFF : 0x00);
            }
            Cycles.push_back(c);
        }
    }
};

const std::array<TRegisterCycles, 3>& RegisterCycles() {
    static const std::array<TRegisterCycles, 3> cycles{TRegisterCycles(KeystreamTaps[0]),
                                                       TRegisterCycles(KeystreamTaps[1]),
                                                       TRegisterCycles(KeystreamTaps[2])};
    return cycles;
}

// Where one register stands in its cycle while a block path runs.
struct TCycleCursor {
    const std::uint8_t* Half;
    const std::uint8_t* Bit9;
    std::uint32_t Next;     // position of the value for the next byte
    std::uint32_t End;      // one past the cycle's last position
    std::uint32_t Length;   // of the cycle
    std::uint32_t Advance;  // a block's bytes, modulo Length

    TCycleCursor(const TRegisterCycles& cycles, std::uint16_t value, std::uint32_t blockSize)
        : Half(cycles.Half.data()), Bit9(cycles.Bit9.data()) {
        const TRegisterCycles::TCycle& cycle = cycles.Cycles[cycles.CycleOf[value]];
        const std::uint32_t start = cycle.Start;
        Length = cycle.Length;
        End = start + Length;
        Next = cycles.Position[value] + 1;
        if (Next == End) Next = start;
        Advance = blockSize % Length;
    }
    void Step() {
        Next += Advance;
        if (Next >= End) Next -= Length;
    }
    // The value behind the last byte made.
    std::uint16_t Last(const TRegisterCycles& cycles) const {
        return cycles.Value[Next == End - Length ? End - 1 : Next - 1];
    }
};

// Bytewise until every register has reached its cycle (at most 16 bytes); false when data ran out.
bool StepOntoCycles(TKeystream& keystream, std::uint8_t*& data, std::size_t& n,
                    const std::array<TRegisterCycles, 3>& cycles) {
    while (keystream.R[0] > cycles[0].Modulus || keystream.R[1] > cycles[1].Modulus ||
           keystream.R[2] > cycles[2].Modulus) {
        if (n == 0) return false;
        XorKeystreamBytewise(keystream, data, 1);
        ++data;
        --n;
    }
    return true;
}

// Cursors for the three registers, which must all be on their cycles.
struct TCycleCursors {
    TCycleCursor C[3];
    TCycleCursors(const std::array<TRegisterCycles, 3>& cycles, const TKeystream& keystream,
                  std::uint32_t blockSize)
        : C{{cycles[0], keystream.R[0], blockSize},
            {cycles[1], keystream.R[1], blockSize},
            {cycles[2], keystream.R[2], blockSize}} {}
    void Step() {
        for (TCycleCursor& c : C) c.Step();
    }
    void Store(const std::array<TRegisterCycles, 3>& cycles, TKeystream& keystream) const {
        for (std::size_t k = 0; k < 3; ++k) keystream.R[k] = C[k].Last(cycles[k]);
    }
};

inline __m128i Load16(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// mask ? ifSet : ifClear, bytewise
inline __m128i Select16(__m128i mask, __m128i ifSet, __m128i ifClear) {
    return _mm_xor_si128(ifClear, _mm_and_si128(_mm_xor_si128(ifClear, ifSet), mask));
}

// SSE2 is part of every x86-64 processor.
void XorKeystreamSse2(TKeystream& keystream, std::uint8_t* data, std::size_t n) {
    const auto& cycles = RegisterCycles();
    if (StepOntoCycles(keystream, data, n, cycles) && n >= 16) {
        TCycleCursors cursors(cycles, keystream, 16);
        const TCycleCursor* c = cursors.C;
        for (; n >= 16; n -= 16, data += 16) {
            const __m128i h0 = Load16(c[0].Half + c[0].Next), h1 = Load16(c[1].Half + c[1].Next),
                          h2 = Load16(c[2].Half + c[2].Next);
            const __m128i s1 = Select16(Load16(c[0].Bit9 + c[0].Next), h2, h1);
            const __m128i s2 = Select16(Load16(c[1].Bit9 + c[1].Next), h2, h0);
            const __m128i s3 = Select16(Load16(c[2].Bit9 + c[2].Next), h1, h0);
            const __m128i key = _mm_add_epi8(_mm_add_epi8(s1, s2), s3);
            __m128i* p = reinterpret_cast<__m128i*>(data);
            _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), key));
            cursors.Step();
        }
        cursors.Store(cycles, keystream);
    }
    XorKeystreamBytewise(keystream, data, n);
}

__attribute__((target("avx2"))) inline __m256i Load32(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Chosen at run time: the build targets every x86-64 processor.
__attribute__((target("avx2"))) void XorKeystreamAvx2(TKeystream& keystream, std::uint8_t* data,
                                                      std::size_t n) {
    const auto& cycles = RegisterCycles();
    if (StepOntoCycles(keystream, data, n, cycles) && n >= 32) {
        TCycleCursors cursors(cycles, keystream, 32);
        const TCycleCursor* c = cursors.C;
        for (; n >= 32; n -= 32, data += 32) {
            const __m256i h0 = Load32(c[0].Half + c[0].Next), h1 = Load32(c[1].Half + c[1].Next),
                          h2 = Load32(c[2].Half + c[2].Next);
            const __m256i s1 = _mm256_blendv_epi8(h1, h2, Load32(c[0].Bit9 + c[0].Next));
            const __m256i s2 = _mm256_blendv_epi8(h0, h2, Load32(c[1].Bit9 + c[1].Next));
            const __m256i s3 = _mm256_blendv_epi8(h0, h1, Load32(c[2].Bit9 + c[2].Next));
            const __m256i key = _mm256_add_epi8(_mm256_add_epi8(s1, s2), s3);
            __m256i* p = reinterpret_cast<__m256i*>(data);
            _mm256_storeu_si256(p, _mm256_xor_si256(_mm256_loadu_si256(p), key));
            cursors.Step();
        }
        cursors.Store(cycles, keystream);
    }
    XorKeystreamBytewise(keystream, data, n);
}

bool CpuHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#endif

// Below this the table set-up costs more than it saves.
constexpr std::size_t BlockPathMinimum = 64;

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

bool KeystreamPathAvailable(TKeystreamPath path) {
    switch (path) {
        case TKeystreamPath::Bytewise:
            return true;
#if defined(__x86_64__)
        case TKeystreamPath::Sse2:
            return true;
        case TKeystreamPath::Avx2:
            return CpuHasAvx2();
#endif
        default:
            return false;
    }
}

void XorKeystreamOn(TKeystreamPath path, TKeystream& keystream, std::uint8_t* data, std::size_t n) {
    switch (path) {
#if defined(__x86_64__)
        case TKeystreamPath::Sse2:
            XorKeystreamSse2(keystream, data, n);
            return;
        case TKeystreamPath::Avx2:
            XorKeystreamAvx2(keystream, data, n);
            return;
#endif
        default:
            XorKeystreamBytewise(keystream, data, n);
            return;
    }
}

void XorKeystream(TKeystream& keystream, std::uint8_t* data, std::size_t n) {
    if (keystream.IsZero()) return;  // zero registers stay zero and give a zero keystream
#if defined(__x86_64__)
    if (n >= BlockPathMinimum) {
        if (CpuHasAvx2()) {
            XorKeystreamAvx2(keystream, data, n);
        } else {
            XorKeystreamSse2(keystream, data, n);
        }
        return;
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
