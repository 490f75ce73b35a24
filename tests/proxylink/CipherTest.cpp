/*
 * Tests the proxy link cipher at three levels. The first level is the free functions: key text to
 * secret, header building and verification with digests, and the keystream with its byte-wise and
 * vectorized paths, pinned by known answers and checked for agreement. The second level joins two
 * TCipherObject sides through Encode and Decode in a loop, so data written with WritePlain crosses
 * the handshake (header, then proof, then data) and comes out of ReadPlain. The third level treats
 * a single object as a file decoder: it is fed in pieces, optionally deciphered in place, and
 * settled by Finish; suites cover refusals, FIFO capacity and wrong proofs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "proxylink/uCipherObject.h"
#include "proxylink/uQXCipher.h"

namespace qx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A fixed seed gives the same bytes on every run, so expectations are reproducible; each generator
// output is truncated to its low byte.
Bytes RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(random());
    if (n > 0) b[0] = 'A';  // never mistaken for the start of a header marker
    return b;
}

// Parts are appended in the given order; header, proof and body are joined this way.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Copies the fixed-size header into a vector so it can be compared with wire logs and
// concatenated.
Bytes ToBytes(const THeader& h) {
    return Bytes(h.begin(), h.end());
}

constexpr const char* KeyA = "0123456789ABCDEF0123456789ABCDEF01234567";  // 40 digits, 20 bytes
// 34 digits, 17 bytes: exactly as many as the cipher uses.
constexpr const char* KeyB = "00112233445566778899AABBCCDDEEFF00";

// ---------------------------------------------------------------------------------------------
// Known answers. The expected bytes come from tests/proxylink/cipher_reference.py, a short script
// written independently of this code from the rules of the digest, seeds, keystream and header.
// Hand check of the first keystream byte from the seeds 15957, 4179, 29875: all three are odd, so
// R0 = 7978 + 2696 = 10674 (0x29B2), R1 = 2089 + 6242 = 8331 (0x208B), R2 = 14937 + 7092 = 22029
// (0x560D). Bit 9 of R0 is clear: V = 8331 & 0xFFFE = 8330; bit 9 of R1 is clear: V = 8330 + 10674
// = 19004; bit 9 of R2 is set: V = 19004 + 8331 = 27335 = 0x6AC7; V >> 1 = 0x3563, low byte 0x63.
// The seeds themselves: H1 = 2A 9F 29 A8 59 BA gives (0x9F2A & 0x1FFF) * 2 + 1 = 15957,
// (0xA829 & 0x1FFF) * 2 + 1 = 4179, (0xBA59 & 0x3FFF) * 2 + 1 = 29875.

TEST(CipherKnownAnswer, EncipheredHeaderDigestsAndKeystream) {
    // Beyond the hand check above, the table shows the salt 0x12345678 stored low byte first (78
    // 56 34 12) and the header ending in the first four bytes of the second digest (14 73 D0 F7).
    const TSecret secret = SecretOfKey(KeyA);
    // Encrypt true is why the flags byte reads 0x07 here and 0x05 in the plain header below.
    const TBuiltHeader built = BuildHeader(true, secret, 0x12345678);
    const THeader header{0x01, 0xFC, 0x7B, 0x51, 0x58, 0x3A, 0x41, 0x30, 0x30, 0x31, 0x43, 0x30,
                         0x30, 0x31, 0x7D, 0xFC, 0x01, 0x71, 0x78, 0x63, 0x6F, 0x6C, 0x6C, 0x50,
                         0x43, 0x2D, 0x73, 0x6F, 0x66, 0x74, 0x77, 0x61, 0x72, 0x65, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x07, 0x78, 0x56, 0x34, 0x12, 0x14, 0x73, 0xD0, 0xF7};
    EXPECT_EQ(built.Header, header);
    EXPECT_EQ(built.ExpectedProof, (TProof{0xA0, 0xC1, 0xFB, 0xD6}));
    EXPECT_EQ(built.Keystream.R, (std::array<std::uint16_t, 3>{15957, 4179, 29875}));

    const auto input = DigestInput(secret, header);
    const Bytes salt{0x78, 0x56, 0x34, 0x12};
    // The first digest mixes the digest input with the salt bytes, and the second mixes the same
    // input with the first digest; the first seeds the registers and the second supplies the check
    // bytes.
    const TDigest h1 = MixDigest(input, salt);
    EXPECT_EQ(h1, (TDigest{0x2A, 0x9F, 0x29, 0xA8, 0x59, 0xBA}));
    EXPECT_EQ(MixDigest(input, h1), (TDigest{0x14, 0x73, 0xD0, 0xF7, 0xA8, 0xB2}));

    // The first 32 bytes and the last 32 of 4096: the second run goes through the 16-byte blocks.
    const Bytes first{0x63, 0x12, 0x2E, 0x9F, 0xB6, 0x34, 0xA2, 0x88, 0xE1, 0x3F, 0x1D,
                      0xD0, 0x48, 0xD6, 0x99, 0xD1, 0x9B, 0xCD, 0xE3, 0x7B, 0x53, 0x40,
                      0x7D, 0x8F, 0x78, 0x57, 0xFB, 0xD8, 0xFC, 0x72, 0xC9, 0xC6};
    const Bytes last{0x95, 0x53, 0x0A, 0x67, 0x25, 0xF3, 0x1E, 0x8F, 0x47, 0xFE, 0x33,
                     0xFF, 0x28, 0x8A, 0xF2, 0xEC, 0xE7, 0x91, 0x87, 0x77, 0x6C, 0x3C,
                     0xCC, 0xE1, 0x49, 0xAA, 0xA8, 0xA7, 0x6B, 0x32, 0xE1, 0x96};
    // XorKeystream advances the registers, so each run starts from a fresh copy of the seeded
    // keystream; XOR over zeros turns the data into the raw keystream.
    TKeystream k = built.Keystream;
    Bytes zeros(32, 0);
    XorKeystream(k, zeros.data(), zeros.size());
    EXPECT_EQ(zeros, first);
    // The registers after 32 bytes are pinned too, so a path that produced the right bytes but
    // left the wrong state would still fail.
    EXPECT_EQ(k.R, (std::array<std::uint16_t, 3>{3276, 4449, 4644}));

    k = built.Keystream;
    // 4096 bytes is long enough to go through the 16-byte blocks, and its first 32 bytes must
    // equal the short run.
    Bytes block(4096, 0);
    XorKeystream(k, block.data(), block.size());
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 32), first);
    EXPECT_EQ(Bytes(block.end() - 32, block.end()), last);
    EXPECT_EQ(k.R, (std::array<std::uint16_t, 3>{2070, 8769, 8407}));
}

// With encrypt false, an empty secret and salt 0, the salt bytes are zero, the flags byte is 0x05,
// and the keystream is all zero, so XOR leaves the data as it was.
TEST(CipherKnownAnswer, PlainHeaderWithEmptySecret) {
    const TBuiltHeader built = BuildHeader(false, {}, 0);
    THeader header{0x01, 0xFC, 0x7B, 0x51, 0x58, 0x3A, 0x41, 0x30, 0x30, 0x31, 0x43, 0x30,
                   0x30, 0x31, 0x7D, 0xFC, 0x01, 0x71, 0x78, 0x63, 0x6F, 0x6C, 0x6C, 0x50,
                   0x43, 0x2D, 0x73, 0x6F, 0x66, 0x74, 0x77, 0x61, 0x72, 0x65, 0x00, 0x00,
                   0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x65, 0xB6, 0xAF, 0xB9};
    EXPECT_EQ(built.Header, header);
    EXPECT_EQ(built.ExpectedProof, (TProof{0xE5, 0x8F, 0x94, 0xCD}));
    EXPECT_TRUE(built.Keystream.IsZero());
}

// ---------------------------------------------------------------------------------------------
// Key text and secret.

struct KeyCase {
    const char* Key;
    Bytes Secret;
};
void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << '"' << c.Key << '"';
}

class CipherKeyText : public ::testing::TestWithParam<KeyCase> {};

// Digits are taken in pairs from the start, in either case ("0aFf" gives 0A FF). A lone last digit
// becomes a byte of its own ("ABC" gives AB 0C). Any character that is not a hex digit, anywhere
// in the text, gives the empty secret, even after valid pairs ("123G").
TEST_P(CipherKeyText, DecodesPairsFromTheStart) {
    EXPECT_EQ(SecretOfKey(GetParam().Key), GetParam().Secret);
}

INSTANTIATE_TEST_SUITE_P(
    CipherKeys, CipherKeyText,
    ::testing::Values(KeyCase{"", {}}, KeyCase{"0aFf", {0x0A, 0xFF}}, KeyCase{"ABC", {0xAB, 0x0C}},
                      KeyCase{"7", {0x07}}, KeyCase{"0G12", {}}, KeyCase{"12 3", {}}, KeyCase{"123G", {}},
                      KeyCase{"12G", {}}, KeyCase{"0x12", {}}, KeyCase{"-1", {}},
                      KeyCase{KeyA, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23,
                                     0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}}));

// KeyA decodes to 20 bytes; the cases below show that bytes 18 to 20 change neither the header nor
// verification, while byte 17 does.
TEST(CipherKey, OnlyTheFirst17BytesOfTheSecretCount) {
    // Same first 34 digits, different tail: one secret for the cipher.
    const std::string sameHead = std::string(KeyA).substr(0, 34) + "FFFFFF";
    // Differs in digit 34 (the 17th byte's second digit): another secret.
    std::string otherByte17 = KeyA;
    // Index 33 is the low digit of byte 17, so that byte changes from 0x01 to 0x0F.
    otherByte17[33] = 'F';

    const TBuiltHeader a = BuildHeader(true, SecretOfKey(KeyA), 77);
    EXPECT_EQ(BuildHeader(true, SecretOfKey(sameHead), 77).Header, a.Header);

    TKeystream k;
    TProof proof{};
    // Verifying with the other secret must give back the same proof and keystream that the builder
    // produced, not just the same verdict.
    EXPECT_EQ(VerifyHeader(SecretOfKey(sameHead), a.Header, k, proof), vrEnciphered);
    EXPECT_EQ(proof, a.ExpectedProof);
    EXPECT_EQ(k, a.Keystream);
    EXPECT_EQ(VerifyHeader(SecretOfKey(otherByte17), a.Header, k, proof), vrWrongSecret);
}

// "01Z3" is not valid hex, so it acts exactly like the empty key: its header verifies with "", and
// it cannot verify a header built from a real key.
TEST(CipherKey, BadKeyTextIsTheEmptySecret) {
    TKeystream k;
    TProof proof{};
    const TBuiltHeader bad = BuildHeader(true, SecretOfKey("01Z3"), 5);
    EXPECT_EQ(VerifyHeader(SecretOfKey(""), bad.Header, k, proof), vrEnciphered);
    const TBuiltHeader real = BuildHeader(true, SecretOfKey("0123"), 5);
    EXPECT_EQ(VerifyHeader(SecretOfKey("01Z3"), real.Header, k, proof), vrWrongSecret);
}

// ---------------------------------------------------------------------------------------------
// Header verification: what the check value covers and what it does not.

struct TamperCase {
    const char* Name;
    bool Encrypt;
    // A non-negative offset flips bit 0x10 of that header byte before verification.
    int Offset;  // -1: untouched
    TVerifyResult Expected;
};
void PrintTo(const TamperCase& c, std::ostream* os) {
    *os << c.Name;
}

class CipherVerify : public ::testing::TestWithParam<TamperCase> {};

TEST_P(CipherVerify, ResultAndKeystream) {
    const TamperCase& c = GetParam();
    const TSecret secret = SecretOfKey(KeyA);
    const TBuiltHeader built = BuildHeader(c.Encrypt, secret, 0xCAFEF00D);
    THeader header = built.Header;
    if (c.Offset >= 0) header[static_cast<std::size_t>(c.Offset)] ^= 0x10;
    // The keystream starts non-zero so the test can see that VerifyHeader overwrites it: it must
    // be zeroed for no header and for a plain header, and seeded for an enciphered one.
    TKeystream k{{1, 2, 3}};
    TProof proof{};
    EXPECT_EQ(VerifyHeader(secret, header, k, proof), c.Expected);
    if (c.Expected == vrNoHeader || c.Expected == vrPlain) {
        EXPECT_TRUE(k.IsZero());
    }
    if (c.Expected == vrEnciphered) {
        EXPECT_EQ(k, built.Keystream);
    }
    // The expected proof is returned for a plain header as well as an enciphered one; after a
    // failure it is not checked.
    if (c.Expected == vrEnciphered || c.Expected == vrPlain) {
        EXPECT_EQ(proof, built.ExpectedProof);
    }
}

// Flipping a marker byte (offsets 0 and 16) makes the bytes stop being a header at all. Every byte
// from 17 to the check value at 44 is covered by the check, so flipping any of them gives wrong
// secret, not a plain verdict.
INSTANTIATE_TEST_SUITE_P(CipherHeaders, CipherVerify,
                         ::testing::Values(TamperCase{"Enciphered", true, -1, vrEnciphered},
                                           TamperCase{"Plain", false, -1, vrPlain},
                                           TamperCase{"MarkerStart", true, 0, vrNoHeader},
                                           TamperCase{"MarkerEnd", true, 16, vrNoHeader},
                                           TamperCase{"ProgramId", true, 17, vrWrongSecret},
                                           TamperCase{"SoftwarePadding", true, 38, vrWrongSecret},
                                           TamperCase{"Flags", true, 39, vrWrongSecret},
                                           TamperCase{"Salt", true, 43, vrWrongSecret},
                                           TamperCase{"Check", true, 44, vrWrongSecret}),
                         [](const auto& p) { return std::string(p.param.Name); });

// ---------------------------------------------------------------------------------------------
// Keystream.

TEST(CipherKeystream, SameHeaderSeedsBothEndsAndPlainLeavesDataAlone) {
    const TSecret secret = SecretOfKey(KeyB);
    const Bytes plain = RandomBytes(10000, 1);
    TKeystream k;
    TProof proof{};

    const TBuiltHeader enciphered = BuildHeader(true, secret, 99);
    Bytes data = plain;
    TKeystream send = enciphered.Keystream;
    XorKeystream(send, data.data(), data.size());
    EXPECT_NE(data, plain);
    // ASSERT, not EXPECT: without a seeded keystream the decipher step below would be meaningless.
    ASSERT_EQ(VerifyHeader(secret, enciphered.Header, k, proof), vrEnciphered);
    XorKeystream(k, data.data(), data.size());
    EXPECT_EQ(data, plain);

    const TBuiltHeader plainHeader = BuildHeader(false, secret, 99);
    ASSERT_EQ(VerifyHeader(secret, plainHeader.Header, k, proof), vrPlain);
    data = plain;
    XorKeystream(k, data.data(), data.size());
    EXPECT_EQ(data, plain);
}

// The 16-byte block path against the byte-at-a-time definition, over register values the seeds never
// produce too (even, zero, above the taps' fixed points), split into pieces of every size.
TEST(CipherKeystream, BlockPathMatchesBytewiseAcrossCalls) {
    const std::vector<std::array<std::uint16_t, 3>> starts{
        {15957, 4179, 29875},
        {1, 1, 1},
        {0xFFFF, 0xFFFF, 0xFFFF},
        {0, 0, 1},
        {2, 4, 6},
        {5391, 12483, 14183},  // 2·tap − 1: registers that stay put
        {0x8000, 0x4000, 0x2000},
        {16383, 16383, 32767}};
    std::mt19937 random(7);
    for (const auto& start : starts) {
        // The lengths sit around the 16-byte block and 64-byte boundaries, with 0 and 1 as edge
        // cases and 40000 for long runs.
        for (std::size_t total : {0u, 1u, 15u, 16u, 63u, 64u, 65u, 1000u, 40000u}) {
            const Bytes plain = RandomBytes(total, static_cast<unsigned>(total));
            Bytes expected = plain;
            TKeystream reference{start};
            XorKeystreamBytewise(reference, expected.data(), expected.size());

            Bytes actual = plain;
            TKeystream k{start};
            std::size_t done = 0;
            while (done < total) {
                // Random pieces of 1 to 700 bytes make block boundaries fall inside calls, so
                // leftover register state must carry across calls exactly.
                const std::size_t piece = std::min<std::size_t>(total - done, 1 + random() % 700);
                XorKeystream(k, actual.data() + done, piece);
                done += piece;
            }
            EXPECT_EQ(actual, expected) << start[0] << "," << start[1] << "," << start[2] << " n=" << total;
            // Comparing register state as well as data catches a path that is right for this
            // length but would go wrong on the next call.
            EXPECT_EQ(k, reference) << start[0] << "," << start[1] << "," << start[2] << " n=" << total;
        }
    }
}

// Each block path on its own against the byte-at-a-time definition: any starting registers (also
// those still falling towards their cycles, and the values that stay put), data at every alignment,
// fed in pieces of random sizes so that the registers carry over from call to call.
class CipherKeystreamPath : public ::testing::TestWithParam<TKeystreamPath> {};

TEST_P(CipherKeystreamPath, AgreesWithBytewiseAtAnyLengthAndAlignment) {
    const TKeystreamPath path = GetParam();
    // The vectorized path is only tried where the processor reports support for it; otherwise the
    // case is skipped rather than failed.
    if (!KeystreamPathAvailable(path)) GTEST_SKIP() << "this processor does not have that path";
    std::vector<std::array<std::uint16_t, 3>> starts{{15957, 4179, 29875},     {0, 0, 0},
                                                     {5391, 12483, 14183},     {5392, 12484, 14184},
                                                     {0xFFFF, 0xFFFF, 0xFFFF}, {0, 12483, 1}};
    std::mt19937 random(31);
    // After the hand-picked starts, random registers fill the list up to 200 rounds.
    while (starts.size() < 200) {
        starts.push_back({static_cast<std::uint16_t>(random()), static_cast<std::uint16_t>(random()),
                          static_cast<std::uint16_t>(random())});
    }
    // The 64 spare bytes let the data start at any offset from 0 to 63, so aligned and unaligned
    // loads are both exercised.
    Bytes storage(70000 + 64);
    for (std::size_t round = 0; round < starts.size(); ++round) {
        const std::size_t offset = random() % 64;
        // Every fourth round runs up to 69999 bytes; the others stay below 700 to cover many short
        // tails.
        const std::size_t total = random() % (round % 4 == 0 ? 70000 : 700);
        const Bytes plain = RandomBytes(total, static_cast<unsigned>(round));
        Bytes expected = plain;
        TKeystream reference{starts[round]};
        XorKeystreamBytewise(reference, expected.data(), expected.size());

        std::uint8_t* data = storage.data() + offset;
        std::copy(plain.begin(), plain.end(), data);
        TKeystream k{starts[round]};
        for (std::size_t done = 0; done < total;) {
            // About one piece in three is under 41 bytes and the rest are up to 9000, mixing tail
            // handling with long block runs.
            const std::size_t piece = std::min<std::size_t>(
                total - done, 1 + (random() % 3 == 0 ? random() % 40 : random() % 9000));
            XorKeystreamOn(path, k, data + done, piece);
            done += piece;
        }
        const auto& r = starts[round];
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data))
            << r[0] << "," << r[1] << "," << r[2] << " n=" << total << " offset=" << offset;
        EXPECT_EQ(k, reference) << r[0] << "," << r[1] << "," << r[2] << " n=" << total;
    }
}

INSTANTIATE_TEST_SUITE_P(CipherKeystreamPaths, CipherKeystreamPath,
                         ::testing::Values(TKeystreamPath::Sse2, TKeystreamPath::Avx2), [](const auto& p) {
                             return std::string(p.param == TKeystreamPath::Sse2 ? "Sse2" : "Avx2");
                         });

// ---------------------------------------------------------------------------------------------
// Two objects, initiator (this system) and responder (the buffer), joined through Encode and
// Decode. Each side's bytes on the wire are kept for inspection.

struct Side {
    // Each side keeps its own cipher object plus bookkeeping: ToSend and Written for the plain
    // data going out, Received for plain data read back.
    TCipherObject Cipher;
    Bytes ToSend;
    std::size_t Written = 0;
    Bytes Received;
    // Holds the last Encode output until the other side has accepted all of it, so a short Decode
    // is retried with the same bytes.
    Bytes Wire;  // encoded, not yet accepted by the other side
    std::size_t WireAt = 0;
    Bytes WireLog;
    bool WritesBeforeLinkUp = false;
    int ShortAccepts = 0;  // Decode calls on this side that took less than they were given
};

// These statuses mean the link is up, plain or enciphered, and WritePlain is fed only then, unless
// the side writes early.
bool LinkUp(int status) {
    return status == csPlainLink || status == csLinkPlain || status == csLinkEnciphered;
}
// Terminal failures; Pump stops as soon as either side reaches one.
bool Failed(int status) {
    return status == csWrongSecret || status == csConfigError || status == csPlainRefused;
}

// A new Encode happens only once the previous wire piece has been fully accepted, so bytes that
// Decode did not take are offered again in the next round rather than lost.
void Transfer(Side& from, Side& to, std::size_t chunk) {
    if (from.WireAt == from.Wire.size()) {
        std::uint8_t out[4096];
        const std::size_t n = from.Cipher.Encode(out, sizeof out);
        from.Wire.assign(out, out + n);
        from.WireAt = 0;
        from.WireLog.insert(from.WireLog.end(), out, out + n);
    }
    const std::size_t n = std::min(chunk, from.Wire.size() - from.WireAt);
    if (n == 0) return;
    Bytes piece(from.Wire.begin() + static_cast<std::ptrdiff_t>(from.WireAt),
                from.Wire.begin() + static_cast<std::ptrdiff_t>(from.WireAt + n));
    // Decode may take fewer bytes than offered when the receiving FIFO is full; only the bytes it
    // took advance WireAt.
    const std::size_t took = to.Cipher.Decode(piece.data(), n);
    if (took < n) ++to.ShortAccepts;
    from.WireAt += took;
}

// Runs until both sides have all of the other's data, or a side fails; a link that stalls ends at
// the round limit.
void Pump(Side& a, Side& b, std::size_t chunk) {
    // Two million rounds bounds a link that makes no progress, which is then reported as a test
    // failure instead of a hang.
    for (int round = 0; round < 2'000'000; ++round) {
        for (Side* s : {&a, &b}) {
            // Written advances by what WritePlain accepted, so a full out FIFO simply delays the
            // rest to later rounds.
            if (s->WritesBeforeLinkUp || LinkUp(s->Cipher.Status())) {
                s->Written +=
                    s->Cipher.WritePlain(s->ToSend.data() + s->Written, s->ToSend.size() - s->Written);
            }
        }
        Transfer(a, b, chunk);
        Transfer(b, a, chunk);
        for (Side* s : {&a, &b}) {
            std::uint8_t in[1000];  // slower than a 4096-byte wire piece: the in FIFO fills up
            const std::size_t n = s->Cipher.ReadPlain(in, sizeof in);
            s->Received.insert(s->Received.end(), in, in + n);
        }
        // Success needs both directions to be complete, each side having received exactly as many
        // bytes as the other sent.
        if (a.Received.size() == b.ToSend.size() && b.Received.size() == a.ToSend.size()) return;
        if (Failed(a.Cipher.Status()) || Failed(b.Cipher.Status())) return;
    }
    ADD_FAILURE() << "the link stalled";
}

// Responder must be set before Reset, and both keys after it, since Reset clears an initiator's
// key.
void Connect(Side& initiator, Side& responder, const char* initiatorKey, const char* responderKey) {
    initiator.Cipher.Reset();
    initiator.Cipher.Key = initiatorKey;  // Reset forgets an initiator's key
    responder.Cipher.Responder = true;
    responder.Cipher.Reset();
    responder.Cipher.Key = responderKey;
    responder.WritesBeforeLinkUp = true;  // waits in its out FIFO until the proofs are through
}

// responder EncryptWanted, initiator EncryptWanted, initiator lenient (PlainAllowed on, ProofRequired
// off: neither matters once a header arrives), bytes per Decode call.
using HandshakeParam = std::tuple<bool, bool, bool, std::size_t>;
class CipherHandshake : public ::testing::TestWithParam<HandshakeParam> {};

TEST_P(CipherHandshake, DataCrossesBothWaysByteExact) {
    // A 4-tuple drives 16 combinations, each run with chunk sizes 1, 5 and 4096.
    const auto [responderEncrypts, initiatorWants, lenient, chunk] = GetParam();
    Side initiator, responder;
    initiator.Cipher.EncryptWanted = initiatorWants;
    initiator.Cipher.PlainAllowed = lenient;
    initiator.Cipher.ProofRequired = !lenient;
    responder.Cipher.EncryptWanted = responderEncrypts;
    const bool initiatorEncrypts = initiatorWants && responderEncrypts;  // it follows a plain peer

    for (int connection = 0; connection < 2; ++connection) {  // a proxy resets for every connection
        SCOPED_TRACE(connection);
        initiator.ToSend = RandomBytes(50000, 10 + static_cast<unsigned>(connection));
        responder.ToSend = RandomBytes(45000, 20 + static_cast<unsigned>(connection));
        // The cipher objects persist across both connections, so only the bookkeeping is cleared;
        // the second pass checks that Reset alone prepares a clean handshake.
        for (Side* s : {&initiator, &responder}) {
            s->ShortAccepts = 0;
            s->Written = 0;
            s->Received.clear();
            s->Wire.clear();
            s->WireAt = 0;
            s->WireLog.clear();
        }
        Connect(initiator, responder, KeyA, KeyA);
        EXPECT_EQ(initiator.Cipher.Status(), csHandshake);
        // Right after Reset the initiator already has a whole header of HeaderSize bytes pending
        // to send.
        EXPECT_EQ(initiator.Cipher.OutPending(), HeaderSize);  // its header is still to come

        Pump(initiator, responder, chunk);

        EXPECT_EQ(initiator.Received, responder.ToSend);
        EXPECT_EQ(responder.Received, initiator.ToSend);
        EXPECT_EQ(initiator.Cipher.Status(), initiatorEncrypts ? csLinkEnciphered : csLinkPlain);
        EXPECT_EQ(responder.Cipher.Status(), responderEncrypts ? csLinkEnciphered : csLinkPlain);
        EXPECT_EQ(initiator.Cipher.LastError(), "");
        EXPECT_EQ(responder.Cipher.LastError(), "");
        EXPECT_EQ(initiator.Cipher.OutPending(), 0u);
        // Only with 4096-byte pieces does the 1000-byte read fall behind enough to fill the in
        // FIFO and force short accepts.
        if (chunk == 4096) {
            EXPECT_GT(initiator.ShortAccepts + responder.ShortAccepts, 0);  // the re-feed path ran
        }

        // On the wire: header, proof, data; each direction's data enciphered as its header says.
        const Side* sides[] = {&initiator, &responder};
        const bool enciphers[] = {initiatorEncrypts, responderEncrypts};
        for (int i = 0; i < 2; ++i) {
            const Bytes& log = sides[i]->WireLog;
            // Each direction carries exactly header, proof and data, with no other framing bytes.
            ASSERT_EQ(log.size(), HeaderSize + ProofSize + sides[i]->ToSend.size());
            EXPECT_TRUE(std::equal(HeaderMarker.begin(), HeaderMarker.end(), log.begin()));
            EXPECT_EQ(log[FlagsOffset], enciphers[i] ? 0x07 : 0x05);
            const Bytes data(log.begin() + HeaderSize + ProofSize, log.end());
            // The data is random, so enciphered data differing from ToSend, and plain data
            // equalling it, is what the flags byte predicts.
            EXPECT_EQ(data == sides[i]->ToSend, !enciphers[i]);
        }
        THeader initiatorHeader, responderHeader;
        std::copy_n(initiator.WireLog.begin(), HeaderSize, initiatorHeader.begin());
        std::copy_n(responder.WireLog.begin(), HeaderSize, responderHeader.begin());
        // The test expects the initiator's salt to be the responder's plus 0x80000000, with uint32
        // wrap-around.
        EXPECT_EQ(HeaderSalt(initiatorHeader), HeaderSalt(responderHeader) + 0x80000000u);
    }
}

INSTANTIATE_TEST_SUITE_P(CipherCombinations, CipherHandshake,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool(), ::testing::Bool(),
                                            ::testing::Values<std::size_t>(1, 5, 4096)));

// A responder with ProofRequired off still emits its header on the first Encode but then reports a
// configuration error and refuses all input.
TEST(CipherHandshakeConfig, ResponderWithoutProofIsAConfigurationError) {
    Side initiator, responder;
    Connect(initiator, responder, KeyA, KeyA);
    responder.Cipher.ProofRequired = false;
    std::uint8_t out[64];
    EXPECT_EQ(responder.Cipher.Encode(out, sizeof out), HeaderSize);
    EXPECT_EQ(responder.Cipher.Status(), csConfigError);
    std::uint8_t in[4] = {1, 2, 3, 4};
    EXPECT_EQ(responder.Cipher.Decode(in, sizeof in), 0u);
}

// The initiator starts with an empty key; OnHeader runs once, with the responder's header exactly
// as it was sent, and the key set inside the handler is the one used to verify that header.
TEST(CipherHandshakeConfig, OnHeaderMaySupplyTheKeyBeforeVerification) {
    Side initiator, responder;
    Connect(initiator, responder, "", KeyB);
    int calls = 0;
    Bytes seen;
    initiator.Cipher.OnHeader = [&](TCipherObject* sender, const THeader& header) {
        ++calls;
        seen = ToBytes(header);
        sender->Key = KeyB;
    };
    responder.ToSend = RandomBytes(1000, 3);
    Pump(initiator, responder, 4096);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, Bytes(responder.WireLog.begin(), responder.WireLog.begin() + HeaderSize));
    EXPECT_EQ(initiator.Received, responder.ToSend);
    EXPECT_EQ(initiator.Cipher.Status(), csLinkEnciphered);
}

// ---------------------------------------------------------------------------------------------
// Streams that end the handshake: wrong secret on either side, plain data refused or accepted, a
// header after this side spoke plain.

enum class Stream { HeaderSameKey, HeaderOtherKey, PlainData };

// Responder and PlainAllowed configure the object under test, SpeaksPlainFirst makes it send
// before reading, Incoming picks the stream, and Status and Error are the expected outcome (an
// empty Error means success).
struct FailureCase {
    const char* Name;
    bool Responder;
    bool PlainAllowed;
    bool SpeaksPlainFirst;
    Stream Incoming;
    int Status;
    const char* Error;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.Name;
}

class CipherRefusal : public ::testing::TestWithParam<std::tuple<FailureCase, bool>> {};

TEST_P(CipherRefusal, StatusErrorAndWhatIsTaken) {
    const auto& [c, byteWise] = GetParam();
    TCipherObject cipher;
    cipher.Responder = c.Responder;
    cipher.PlainAllowed = c.PlainAllowed;
    // Responder and PlainAllowed are set before Reset so that it starts the matching handshake;
    // the key comes after Reset.
    cipher.Reset();
    cipher.Key = KeyA;
    std::vector<std::string> errors;
    cipher.OnError = [&](TCipherObject* sender, const std::string& text) {
        EXPECT_EQ(sender, &cipher);
        errors.push_back(text);
    };

    // Writing before any header arrives makes this side a plain link whose first Encode returns
    // the bytes unchanged.
    if (c.SpeaksPlainFirst) {
        const Bytes hello{'h', 'e', 'l', 'l', 'o'};
        cipher.WritePlain(hello.data(), hello.size());
        std::uint8_t out[4096];
        ASSERT_EQ(cipher.Encode(out, sizeof out), hello.size());
        EXPECT_EQ(Bytes(out, out + hello.size()), hello);  // a plain link: sent as written
    }

    // A peer's header (as a peer that speaks first sends it) followed by data, or plain data alone.
    const Bytes data = RandomBytes(300, 4);
    Bytes stream = data;
    if (c.Incoming != Stream::PlainData) {
        TCipherObject peer;  // never reset: its header is due at once
        // The peer's header is wanted only for its key; its plain flags make no difference, since
        // the verdict depends on whether the key matches.
        peer.EncryptWanted = false;
        peer.Encrypt = false;
        peer.Key = c.Incoming == Stream::HeaderSameKey ? KeyA : KeyB;
        std::uint8_t header[HeaderSize];
        ASSERT_EQ(peer.Encode(header, sizeof header), HeaderSize);
        stream.insert(stream.begin(), header, header + HeaderSize);
    }

    std::size_t lastResult = 0;
    // The byte-wise feed stops on the first failure; the block feed hands over the whole stream in
    // one call.
    if (byteWise) {
        for (std::size_t i = 0; i < stream.size(); ++i) {
            std::uint8_t b = stream[i];
            lastResult = cipher.Decode(&b, 1);
            if (Failed(cipher.Status())) break;
        }
    } else {
        Bytes copy = stream;
        lastResult = cipher.Decode(copy.data(), copy.size());
    }

    EXPECT_EQ(cipher.Status(), c.Status);
    EXPECT_EQ(cipher.LastError(), c.Error);
    // On failure the error is reported once through OnError, the failing call took 0 bytes,
    // nothing is held for reading, and the stream then takes no more input and emits no output.
    if (*c.Error != '\0') {
        EXPECT_EQ(errors, std::vector<std::string>{c.Error});
        EXPECT_EQ(lastResult, 0u);
        EXPECT_EQ(cipher.InCount(), 0u);
        // A failed stream takes and gives nothing more.
        std::uint8_t more[16] = {};
        EXPECT_EQ(cipher.Decode(more, sizeof more), 0u);
        cipher.WritePlain("x", 1);
        std::uint8_t out[4096];
        EXPECT_EQ(cipher.Encode(out, sizeof out), 0u);
    } else {
        EXPECT_TRUE(errors.empty());
        // On success every byte of the stream, header included when one came in, is readable as
        // plain data.
        Bytes got(cipher.InCount());
        cipher.ReadPlain(got.data(), got.size());
        EXPECT_EQ(got, stream);  // plain data passes unchanged, from its first byte
    }
}

// An initiator with the wrong key gets "Secret Mismatch". A responder given a wrong-key header or
// plain data gets "Plain/Secret Mismatch". An initiator without PlainAllowed refuses plain data,
// and one with it passes plain data through. A header arriving after this side spoke plain gives
// "Plain error". Each case runs both byte-wise and as one block.
INSTANTIATE_TEST_SUITE_P(
    CipherStreams, CipherRefusal,
    ::testing::Combine(
        ::testing::Values(FailureCase{"InitiatorWrongSecret", false, true, false, Stream::HeaderOtherKey,
                                      csWrongSecret, "Secret Mismatch"},
                          FailureCase{"ResponderWrongSecret", true, false, false, Stream::HeaderOtherKey,
                                      csWrongSecret, "Plain/Secret Mismatch"},
                          FailureCase{"ResponderPlainData", true, true, false, Stream::PlainData,
                                      csWrongSecret, "Plain/Secret Mismatch"},
                          FailureCase{"PlainRefused", false, false, false, Stream::PlainData, csPlainRefused,
                                      "Plain text not allowed"},
                          FailureCase{"PlainAccepted", false, true, false, Stream::PlainData, csPlainLink,
                                      ""},
                          FailureCase{"PlainBothWays", false, true, true, Stream::PlainData, csPlainLink, ""},
                          FailureCase{"HeaderAfterSpeakingPlain", false, true, true, Stream::HeaderSameKey,
                                      csWrongSecret, "Plain error"}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).Name) + (std::get<1>(p.param) ? "_ByteWise" : "_Block");
    });

// ---------------------------------------------------------------------------------------------
// Data files as the buffers write them, decoded the way the delivery does: a fresh initiator, never
// reset, PlainAllowed on, fed block by block, then told that the file has ended.

enum class FileForm { EncipheredWithProof, PlainHeaderWithProof, EncipheredNoProofFlag, NoHeader };

// A header as a buffer builds it, optionally without the proof flag (check value recomputed).
THeader FileHeader(bool encrypt, bool proofFlag, const TSecret& secret, std::uint32_t salt,
                   TKeystream& send) {
    TBuiltHeader built = BuildHeader(encrypt, secret, salt);
    send = built.Keystream;
    if (proofFlag) return built.Header;
    THeader h = built.Header;
    // Clears just the FlagProof bits and leaves the other flags as BuildHeader set them.
    h[FlagsOffset] = static_cast<std::uint8_t>(h[FlagsOffset] & ~FlagProof);
    const THeaderDigests d = HeaderDigests(secret, h);  // the flags are part of the digest input
    std::copy_n(d.H2.begin(), CheckSize, h.begin() + CheckOffset);
    // The keystream is reseeded from the new first digest, because the one from BuildHeader no
    // longer matches this header.
    if (encrypt) send = SeedKeystream(d.H1);
    return h;
}

// A file is header, then proof only when the proof flag is set, then the body XORed with the
// sender's keystream, with the salt fixed at 0x01020304; NoHeader is the bare plain data.
Bytes DataFile(FileForm form, const char* key, const Bytes& plain, const Bytes& proof = Bytes(4, 0)) {
    if (form == FileForm::NoHeader) return plain;
    TKeystream send;
    const bool encrypt = form != FileForm::PlainHeaderWithProof;
    const bool proofFlag = form != FileForm::EncipheredNoProofFlag;
    const THeader header = FileHeader(encrypt, proofFlag, SecretOfKey(key), 0x01020304, send);
    Bytes body = plain;
    XorKeystream(send, body.data(), body.size());
    return Concat({ToBytes(header), proofFlag ? proof : Bytes{}, body});
}

// Feeds file in pieces of chunk bytes, draining the plain data after each, as the delivery does.
Bytes DecodeFile(TCipherObject& cipher, Bytes file, std::size_t chunk, bool finish = true) {
    Bytes out;
    const auto drain = [&] {
        std::uint8_t buffer[1000];
        while (const std::size_t n = cipher.ReadPlain(buffer, sizeof buffer))
            out.insert(out.end(), buffer, buffer + n);
    };
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t n = std::min(chunk, file.size() - at);
        std::size_t fed = 0;
        // When Decode took only part of the piece, draining frees room in the in FIFO and the rest
        // of the same piece is fed again.
        while (fed < n) {
            const std::size_t took = cipher.Decode(file.data() + at + fed, n - fed);
            drain();
            if (took == 0) break;  // failed, or the rest of the call dropped
            fed += took;
        }
        at += n;
        if (Failed(cipher.Status())) break;
    }
    // finish false leaves the stream unsettled, so a caller can inspect the status before calling
    // Finish itself.
    if (finish) cipher.Finish();
    drain();
    return out;
}

class CipherFile : public ::testing::TestWithParam<std::tuple<FileForm, std::size_t, bool>> {};

// The chunk sizes sit around HeaderSize (48) and HeaderSize plus ProofSize (52), so the handshake
// can end at, just before or just after a piece boundary.
TEST_P(CipherFile, DecodesWhateverThePieces) {
    const auto [form, chunk, strict] = GetParam();
    const Bytes plain = RandomBytes(20000, 5);
    TCipherObject cipher;
    cipher.PlainAllowed = true;
    cipher.StrictProof = strict;
    cipher.Key = KeyA;
    EXPECT_EQ(DecodeFile(cipher, DataFile(form, KeyA, plain), chunk), plain);
    // A fresh object has Encrypt off, so a verified header reads "link up, plain".
    EXPECT_EQ(cipher.Status(), form == FileForm::NoHeader ? csPlainLink : csLinkPlain);
    EXPECT_EQ(cipher.LastError(), "");
}

INSTANTIATE_TEST_SUITE_P(
    CipherForms, CipherFile,
    ::testing::Combine(::testing::Values(FileForm::EncipheredWithProof, FileForm::PlainHeaderWithProof,
                                         FileForm::EncipheredNoProofFlag, FileForm::NoHeader),
                       ::testing::Values<std::size_t>(1, 3, 17, 47, 48, 49, 51, 52, 53, 8192, 1 << 20),
                       ::testing::Bool()));

// A plain stream is settled by its first byte that departs from the header marker.
std::size_t FirstDeparture(const Bytes& stream) {
    std::size_t at = 0;
    while (at < HeaderMarkerSize && at < stream.size() && stream[at] == HeaderMarker[at]) ++at;
    return at + 1;
}

// The delivery's way: each piece through Decode until the data flows, then deciphered where it lies.
// The same data must come out, whatever the pieces.
TEST_P(CipherFile, InPlaceOnceTheDataFlowsGivesTheSameData) {
    const auto [form, chunk, strict] = GetParam();
    const Bytes plain = RandomBytes(20000, 5);
    Bytes file = DataFile(form, KeyA, plain);
    TCipherObject cipher;
    cipher.PlainAllowed = true;
    cipher.StrictProof = strict;
    cipher.Key = KeyA;
    Bytes out;
    std::size_t inPlace = 0;
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t n = std::min(chunk, file.size() - at);
        std::uint8_t* piece = file.data() + at;
        // DecodeInPlace either deciphers the whole piece where it lies and returns true, or
        // returns false and leaves it for Decode.
        if (cipher.DecodeInPlace(piece, n)) {
            out.insert(out.end(), piece, piece + n);
            inPlace += n;
        } else {
            for (std::size_t fed = 0; fed < n;) {
                const std::size_t took = cipher.Decode(piece + fed, n - fed);
                fed += took;
                Bytes got(cipher.InCount());
                cipher.ReadPlain(got.data(), got.size());
                out.insert(out.end(), got.begin(), got.end());
                // Each Decode in this loop must make progress, because the in FIFO is emptied
                // after every call.
                ASSERT_GT(took, 0u);
            }
        }
        at += n;
    }
    cipher.Finish();
    Bytes rest(cipher.InCount());
    cipher.ReadPlain(rest.data(), rest.size());
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_TRUE(out == plain) << out.size() << " bytes where " << plain.size() << " were expected";
    EXPECT_EQ(cipher.Status(), form == FileForm::NoHeader ? csPlainLink : csLinkPlain);
    // Every piece after the one that settled the handshake went the short way.
    const std::size_t handshake = form == FileForm::NoHeader                ? FirstDeparture(plain)
                                  : form == FileForm::EncipheredNoProofFlag ? HeaderSize
                                                                            : HeaderSize + ProofSize;
    // The handshake ends inside the piece that holds its last byte, rounded up to a whole number
    // of pieces; for example chunk 17 and a 52-byte handshake give 68, and every byte after 68
    // goes in place.
    const std::size_t settledBy = (handshake + chunk - 1) / chunk * chunk;
    // A file no longer than the settling point has no piece left for the in-place path, so the
    // expected count is 0.
    EXPECT_EQ(inPlace, file.size() > settledBy ? file.size() - settledBy : 0);
}

// Before the data flows, DecodeInPlace takes nothing and leaves the bytes as they are.
TEST(CipherFile, InPlaceWaitsForTheHandshakeAndAnEmptyFifo) {
    const Bytes plain = RandomBytes(5000, 12);
    const Bytes file = DataFile(FileForm::EncipheredWithProof, KeyA, plain);
    const Bytes other = DataFile(FileForm::EncipheredWithProof, KeyB, plain);
    struct Case {
        const char* Name;
        const Bytes* Stream;
        // Fed is the number of leading stream bytes given to Decode, with nothing read out
        // afterwards.
        std::size_t Fed;  // bytes given to Decode before, nothing read out
        bool Flowing;
    } cases[] = {
        {"Nothing yet", &file, 0, false},
        {"Part of the header", &file, 30, false},
        {"Header, no proof", &file, HeaderSize, false},
        {"Proof cut", &file, HeaderSize + 2, false},
        {"Data waiting in the FIFO", &file, HeaderSize + ProofSize + 10, false},
        {"Handshake just settled", &file, HeaderSize + ProofSize, true},
        {"Wrong secret", &other, HeaderSize + ProofSize, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TCipherObject cipher;
        cipher.PlainAllowed = true;
        cipher.StrictProof = true;
        cipher.Key = KeyA;
        Bytes head(c.Stream->begin(), c.Stream->begin() + static_cast<std::ptrdiff_t>(c.Fed));
        cipher.Decode(head.data(), head.size());
        EXPECT_EQ(cipher.DataFlowing(), c.Flowing);
        Bytes rest(c.Stream->begin() + static_cast<std::ptrdiff_t>(c.Fed), c.Stream->end());
        const Bytes before = rest;
        // When the answer is false, the bytes must come back exactly as they were, so the caller
        // can still feed them to Decode.
        EXPECT_EQ(cipher.DecodeInPlace(rest.data(), rest.size()), c.Flowing);
        if (c.Flowing) {
            EXPECT_EQ(rest, plain);
        } else {
            EXPECT_EQ(rest, before);
        }
    }
}

// With the wrong key, no data comes out and the stream fails with "Secret Mismatch".
TEST(CipherFile, WrongKeyFailsWithoutData) {
    TCipherObject cipher;
    cipher.PlainAllowed = true;
    cipher.StrictProof = true;
    cipher.Key = KeyB;
    EXPECT_TRUE(DecodeFile(cipher, DataFile(FileForm::EncipheredWithProof, KeyA, RandomBytes(5000, 6)), 8192)
                    .empty());
    EXPECT_EQ(cipher.Status(), csWrongSecret);
    EXPECT_EQ(cipher.LastError(), "Secret Mismatch");
}

// ---------------------------------------------------------------------------------------------
// Capacity: the FIFOs take what fits; Decode reports how much, and leaves the rest as it was.

TEST(CipherFifo, BufferTakesWhatFitsAndKeepsOrder) {
    // Write accepts only up to DefaultCapacity bytes, and the return value says how many it took.
    TCipherBuffer fifo;
    const Bytes data = RandomBytes(40000, 7);
    EXPECT_EQ(fifo.Write(data.data(), data.size()), TCipherBuffer::DefaultCapacity);
    EXPECT_EQ(fifo.Free(), 0u);
    Bytes out(100);
    EXPECT_EQ(fifo.Read(out.data(), out.size()), 100u);
    EXPECT_EQ(out, Bytes(data.begin(), data.begin() + 100));
    // After 100 bytes are read there is room for exactly 100 more; the reads that follow show
    // order kept across the wrap-around.
    EXPECT_EQ(fifo.Write(data.data() + TCipherBuffer::DefaultCapacity, 500), 100u);
    out.resize(40000);
    EXPECT_EQ(fifo.Read(out.data(), out.size()), TCipherBuffer::DefaultCapacity);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + TCipherBuffer::DefaultCapacity - 100),
              Bytes(data.begin() + 100, data.begin() + TCipherBuffer::DefaultCapacity));
    EXPECT_EQ(Bytes(out.begin() + TCipherBuffer::DefaultCapacity - 100,
                    out.begin() + TCipherBuffer::DefaultCapacity),
              Bytes(data.begin() + TCipherBuffer::DefaultCapacity,
                    data.begin() + TCipherBuffer::DefaultCapacity + 100));
    EXPECT_EQ(fifo.Count(), 0u);
}

TEST(CipherFifo, DecodeTakesOnlyWhatTheInFifoHolds) {
    const Bytes plain = RandomBytes(40000, 8);
    const Bytes file = DataFile(FileForm::EncipheredWithProof, KeyA, plain);
    TCipherObject cipher;
    cipher.Key = KeyA;

    Bytes buffer = file;
    const std::size_t first = cipher.Decode(buffer.data(), buffer.size());
    // Decode's result counts header and proof as taken, plus only as many data bytes as the in
    // FIFO can hold.
    EXPECT_EQ(first, HeaderSize + ProofSize + TCipherBuffer::DefaultCapacity);
    EXPECT_EQ(cipher.InFree(), 0u);
    // The tail that did not fit is untouched, still enciphered, ready to be fed again.
    EXPECT_TRUE(std::equal(buffer.begin() + static_cast<std::ptrdiff_t>(first), buffer.end(),
                           file.begin() + static_cast<std::ptrdiff_t>(first)));

    Bytes out(plain.size());
    const std::size_t got = cipher.ReadPlain(out.data(), out.size());
    EXPECT_EQ(got, TCipherBuffer::DefaultCapacity);
    // Once the FIFO has been read empty, feeding the untouched tail again completes the plain data
    // with nothing lost or repeated.
    EXPECT_EQ(cipher.Decode(buffer.data() + first, buffer.size() - first), buffer.size() - first);
    EXPECT_EQ(cipher.ReadPlain(out.data() + got, out.size() - got), plain.size() - got);
    EXPECT_EQ(out, plain);

    const Bytes big = RandomBytes(40000, 9);
    // WritePlain is limited by the out FIFO's capacity in the same way.
    EXPECT_EQ(cipher.WritePlain(big.data(), big.size()), TCipherBuffer::DefaultCapacity);
    EXPECT_EQ(cipher.OutFree(), 0u);
}

// ---------------------------------------------------------------------------------------------
// End of stream: what Finish makes of a stream that stopped before the handshake was settled.

struct EndCase {
    const char* Name;
    Bytes Stream;
    bool PlainAllowed;
    bool Strict;
    int Status;
    const char* Error;
    // Plain holds everything read from the stream, whether before or after Finish.
    Bytes Plain;  // read after Finish
};
void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.Name;
}

Bytes Marker() {
    return Bytes(HeaderMarker.begin(), HeaderMarker.end());
}
Bytes HeaderOf(const char* key) {
    return ToBytes(BuildHeader(true, SecretOfKey(key), 42).Header);
}
// Plain text whose first byte already departs from the marker.
const Bytes Short{'O', 'K', ' ', '1', '2', '3', '\r', '\n'};

class CipherEndOfStream : public ::testing::TestWithParam<std::tuple<EndCase, bool>> {};

TEST_P(CipherEndOfStream, FinishSettlesTheHeldBytes) {
    const auto& [c, byteWise] = GetParam();
    TCipherObject cipher;
    cipher.PlainAllowed = c.PlainAllowed;
    cipher.StrictProof = c.Strict;
    cipher.Key = KeyA;
    // The byte-wise feed uses one-byte pieces; the block feed uses a single piece larger than the
    // whole stream.
    Bytes out = DecodeFile(cipher, c.Stream, byteWise ? 1 : c.Stream.size() + 1, false);
    // A stream that agrees with the marker so far can only be judged at its end; one that departs
    // from it is judged at once.
    const bool likeHeader =
        std::equal(c.Stream.begin(), c.Stream.begin() + std::min(c.Stream.size(), HeaderMarkerSize),
                   HeaderMarker.begin());
    // A stream that is still marker-like must deliver nothing and stay in the handshake until
    // Finish settles it.
    if (likeHeader) {
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(cipher.Status(), csHandshake);
    } else {
        EXPECT_EQ(cipher.Status(), c.Status);
    }

    cipher.Finish();
    EXPECT_EQ(cipher.Status(), c.Status);
    EXPECT_EQ(cipher.LastError(), c.Error);
    Bytes rest(100);
    rest.resize(cipher.ReadPlain(rest.data(), rest.size()));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, c.Plain);
}

// A short plain stream, empty input and an incomplete marker all end as a plain link and deliver
// their bytes, unless plain data is refused. A full marker with too little header is a secret
// mismatch. A missing or short proof reports "Secret Verification Mismatch" but still leaves a
// plain link, unless StrictProof turns it into a failure.
INSTANTIATE_TEST_SUITE_P(
    CipherStreams, CipherEndOfStream,
    ::testing::Combine(
        ::testing::Values(
            EndCase{"ShortPlain", Short, true, false, csPlainLink, "", Short},
            EndCase{"ShortPlainRefused", Short, false, false, csPlainRefused, "Plain text not allowed", {}},
            EndCase{"Empty", {}, true, false, csPlainLink, "", {}},
            EndCase{"PartOfTheMarker", Bytes(HeaderMarker.begin(), HeaderMarker.end() - 1), true, false,
                    csPlainLink, "", Bytes(HeaderMarker.begin(), HeaderMarker.end() - 1)},
            EndCase{"HeaderCutShort",
                    Concat({Marker(), Short}),
                    true,
                    false,
                    csWrongSecret,
                    "Secret Mismatch",
                    {}},
            EndCase{"ProofCutShort",
                    Concat({HeaderOf(KeyA), {0, 0}}),
                    true,
                    false,
                    csLinkPlain,
                    "Secret Verification Mismatch",
                    {}},
            EndCase{"ProofCutShortStrict",
                    Concat({HeaderOf(KeyA), {0, 0}}),
                    true,
                    true,
                    csWrongSecret,
                    "Secret Verification Mismatch",
                    {}},
            EndCase{"NoProofStrict",
                    HeaderOf(KeyA),
                    true,
                    true,
                    csWrongSecret,
                    "Secret Verification Mismatch",
                    {}}),
        ::testing::Bool()),
    [](const auto& p) {
        return std::string(std::get<0>(p.param).Name) + (std::get<1>(p.param) ? "_ByteWise" : "_Block");
    });

// A header and its proof with no data is a complete stream even under StrictProof: the link is up,
// with no error.
TEST(CipherEndOfStream, HeaderWithProofAndNoDataIsComplete) {
    TCipherObject cipher;
    cipher.StrictProof = true;
    cipher.Key = KeyA;
    EXPECT_TRUE(DecodeFile(cipher, DataFile(FileForm::EncipheredWithProof, KeyA, {}), 1).empty());
    EXPECT_EQ(cipher.Status(), csLinkPlain);
    EXPECT_EQ(cipher.LastError(), "");
}

// ---------------------------------------------------------------------------------------------
// A wrong proof after the header. The live link reports it and goes on receiving, dropping the rest
// of the Decode call that carried it; StrictProof fails the stream instead.

enum class Feed { OneCall, HeaderThenData, ByteWise };

struct ProofCase {
    const char* Name;
    bool Strict;
    Feed How;
    int Status;
    bool DataArrives;
};
void PrintTo(const ProofCase& c, std::ostream* os) {
    *os << c.Name;
}

class CipherStrictProof : public ::testing::TestWithParam<ProofCase> {};

TEST_P(CipherStrictProof, WrongProof) {
    const ProofCase& c = GetParam();
    const Bytes plain = RandomBytes(1000, 11);
    // A proof of 1, 2, 3, 4 replaces the default, so verification of the proof fails while the
    // header itself is valid.
    const Bytes file = DataFile(FileForm::EncipheredWithProof, KeyA, plain, Bytes{1, 2, 3, 4});
    TCipherObject cipher;
    cipher.PlainAllowed = true;
    cipher.StrictProof = c.Strict;
    cipher.Key = KeyA;

    Bytes out;
    const auto feed = [&](Bytes piece) {
        const std::size_t took = cipher.Decode(piece.data(), piece.size());
        Bytes got(cipher.InCount());
        cipher.ReadPlain(got.data(), got.size());
        out.insert(out.end(), got.begin(), got.end());
        return took;
    };
    const auto headerEnd = file.begin() + HeaderSize + ProofSize;
    switch (c.How) {
        case Feed::OneCall:
            // In one call the wrong proof ends that Decode call with 0 taken; a live link drops
            // the data that came in that call, so none arrives.
            EXPECT_EQ(feed(file), 0u);
            break;
        case Feed::HeaderThenData:
            // The header-and-proof call takes 0, but when the link is live the separate data call
            // that follows is delivered.
            EXPECT_EQ(feed(Bytes(file.begin(), headerEnd)), 0u);
            feed(Bytes(headerEnd, file.end()));
            break;
        case Feed::ByteWise:
            for (std::uint8_t b : file) feed(Bytes{b});
            break;
    }
    EXPECT_EQ(cipher.Status(), c.Status);
    EXPECT_EQ(cipher.LastError(), "Secret Verification Mismatch");
    EXPECT_EQ(out, c.DataArrives ? plain : Bytes{});
}

INSTANTIATE_TEST_SUITE_P(
    CipherFeeds, CipherStrictProof,
    ::testing::Values(ProofCase{"LiveOneCall", false, Feed::OneCall, csLinkPlain, false},
                      ProofCase{"LiveHeaderThenData", false, Feed::HeaderThenData, csLinkPlain, true},
                      ProofCase{"LiveByteWise", false, Feed::ByteWise, csLinkPlain, true},
                      ProofCase{"StrictOneCall", true, Feed::OneCall, csWrongSecret, false},
                      ProofCase{"StrictHeaderThenData", true, Feed::HeaderThenData, csWrongSecret, false},
                      ProofCase{"StrictByteWise", true, Feed::ByteWise, csWrongSecret, false}),
    [](const auto& p) { return std::string(p.param.Name); });

}  // namespace
}  // namespace qx
