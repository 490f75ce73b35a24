// Feeds arbitrary bytes to the link cipher as the peer's stream, in either role, the way an owner
// drives it: received bytes in pieces through Decode (the tail fed again when the in FIFO was full),
// Encode asked between pieces with varying room, plain data written once the link is up and read out
// in varying amounts. Or, in the honest mode, two cipher objects of opposite roles under one key talk
// to each other through memory, their data being the fuzzer's bytes.
//
// Input: byte 0 chooses: bit 0 responder; bit 1 PlainAllowed; bit 2 StrictProof; bit 3 EncryptWanted;
// bits 4-5 the key (a 40-digit key, a 34-digit one, none, an odd "ABC"); bit 6 the honest mode; bit 7
// ProofRequired false (raw mode) or the peer's EncryptWanted (honest mode). Byte 1 seeds the piece
// sizes (0: single bytes), byte 2 the owner's other choices. The rest is the peer's stream, or the honest
// mode's data (repeated 2^(byte 2 bits 5-7) times, up to 256 KiB, so that the in FIFO overflows).
//
// Invariants, beyond no crash and no sanitizer report: Decode never takes more than it was given,
// Encode never gives more than room; the in FIFO never holds more than its 32768 bytes; OutPending
// covers the out FIFO; a failed stream (status 1 or 6) stays failed and Decode and Encode give 0
// from then on; a stream that departs from the header marker at its first byte passes unchanged to
// an initiator that allows plain data; and an honest pair reaches status 3 or 4 on both sides (4
// where it enciphers: the initiator answers a plain header in plain) with both data streams intact,
// whether read through the FIFOs or deciphered in place.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "proxylink/uCipherObject.h"
#include "proxylink/uQXCipher.h"

namespace {

using qx::fuzz::Check;

constexpr const char* Keys[4] = {"0123456789ABCDEF0123456789ABCDEF01234567",
                                 "00112233445566778899AABBCCDDEEFF00", "", "ABC"};
constexpr std::size_t FifoSize = qx::TCipherBuffer::DefaultCapacity;
constexpr std::size_t MaxHonestData = 256 * 1024;  // keeps a run quick; eight FIFOs' worth

class Random {
  public:
    explicit Random(std::uint8_t seed) : State(seed * 2654435761u + 1), Largest(1 + seed * 157u) {}
    std::uint32_t Next() {
        State ^= State << 13, State ^= State >> 17, State ^= State << 5;
        return State;
    }
    std::size_t Below(std::size_t bound) { return bound == 0 ? 0 : Next() % bound; }
    // A piece of received bytes: seed 0 gives single bytes, 255 up to 40036.
    std::size_t Piece(std::size_t floor = 1) { return floor + Below(Largest); }

  private:
    std::uint32_t State;
    std::size_t Largest;
};

bool Failed(int status) {
    return status == qx::csWrongSecret || status == qx::csConfigError || status == qx::csPlainRefused;
}
bool Up(int status) {
    return status == qx::csPlainLink || status == qx::csLinkPlain || status == qx::csLinkEnciphered;
}

void CheckFifos(const qx::TCipherObject& c) {
    Check(c.InCount() <= FifoSize && c.InCount() + c.InFree() == FifoSize, "the in FIFO holds at most 32768");
    Check(c.OutFree() <= FifoSize, "the out FIFO holds at most 32768");
    Check(c.OutPending() >= FifoSize - c.OutFree(), "OutPending covers the out FIFO");
}

void Configure(qx::TCipherObject& c, bool responder, bool plainAllowed, bool strict, bool encrypt,
               bool proofRequired, const char* key) {
    c.Responder = responder;
    c.PlainAllowed = plainAllowed;
    c.StrictProof = strict;
    c.EncryptWanted = encrypt;
    c.ProofRequired = proofRequired;
    c.Key = key;
    c.Reset();
    c.Key = key;  // an initiator's Reset forgets it
}

// One Encode call as an owner makes it; its bytes go nowhere (the peer is scripted).
void EncodeSome(qx::TCipherObject& c, Random& random, std::string& written) {
    const int before = c.Status();
    if (Up(before) && random.Below(2) == 0) {
        const std::string plain(random.Below(600), 'p');
        const std::size_t taken = c.WritePlain(plain.data(), plain.size());
        Check(taken <= plain.size(), "WritePlain takes at most what it is given");
        written.append(plain, 0, taken);
    }
    std::uint8_t out[128];
    const std::size_t room = random.Below(sizeof out + 1);
    const std::size_t n = c.Encode(out, room);
    Check(n <= room, "Encode gives at most room");
    if (Failed(before)) Check(n == 0, "a failed stream sends nothing");
    CheckFifos(c);
}

// The fuzzer's bytes as the peer's stream.
void RawStream(const std::uint8_t* data, std::size_t size, std::uint8_t config, Random& pieces,
               Random& owner) {
    qx::TCipherObject c;
    const bool responder = (config & 1) != 0;
    const bool plainAllowed = (config & 2) != 0;
    Configure(c, responder, plainAllowed, (config & 4) != 0, (config & 8) != 0, (config & 128) == 0,
              Keys[(config >> 4) & 3]);
    std::vector<std::uint8_t> stream(data, data + size);
    std::string out, written;
    int failedAs = -1;  // the failure status, once there is one
    for (std::size_t pos = 0; pos < stream.size();) {
        EncodeSome(c, owner, written);
        const std::size_t piece = std::min(stream.size() - pos, pieces.Piece());
        std::vector<std::uint8_t> buffer(stream.begin() + pos, stream.begin() + pos + piece);
        const std::size_t took = c.Decode(buffer.data(), piece);
        Check(took <= piece, "Decode takes at most what it is given");
        if (failedAs >= 0) Check(took == 0, "a failed stream takes nothing");
        CheckFifos(c);
        // Read out a part of what came, sometimes nothing, so that the in FIFO fills up.
        char block[8192];
        const std::size_t want = owner.Below(3) == 0 ? 0 : owner.Below(sizeof block + 1);
        out.append(block, c.ReadPlain(block, want));
        if (took < piece && c.InFree() == 0) {
            // Full: the tail is fed again once the FIFO has room.
            for (std::size_t n; (n = c.ReadPlain(block, sizeof block)) > 0;) out.append(block, n);
            pos += took;
        } else {
            pos += piece;  // all taken, or dropped by the cipher (a failure, a wrong proof)
        }
        const int status = c.Status();
        if (failedAs >= 0) Check(status == failedAs, "a failed stream stays failed");
        if (Failed(status)) failedAs = status;
    }
    c.Finish();
    if (failedAs >= 0) Check(c.Status() == failedAs, "Finish keeps a failure");
    if (Failed(c.Status())) failedAs = c.Status();
    for (int i = 0; i < 3; ++i) {
        EncodeSome(c, owner, written);
        std::uint8_t more[64] = {0x01, 0xFC};
        const std::size_t took = c.Decode(more, sizeof more);
        if (failedAs >= 0) Check(took == 0, "a failed stream takes nothing after Finish");
    }
    char block[8192];
    for (std::size_t n; (n = c.ReadPlain(block, sizeof block)) > 0;) out.append(block, n);
    Check(out.size() <= size + sizeof(std::uint8_t[64]) * 3, "no more plain data than bytes received");

    if (!responder && plainAllowed && size > 0 && data[0] != qx::HeaderMarker[0]) {
        Check(c.Status() == qx::csPlainLink, "a stream without marker is a plain link");
        Check(out.compare(0, size, std::string(data, data + size)) == 0, "plain data passes unchanged");
    }
}

// One side of the honest exchange: its object, what it sends and what it has received.
struct Side {
    qx::TCipherObject Cipher;
    std::string Data;  // to send once the link is up
    std::size_t Given = 0;
    std::string Received;
    std::string Incoming;  // the wire from the peer
    std::size_t Read = 0;  // of Incoming, fed
};

bool Turn(Side& self, Side& peer, Random& pieces, Random& owner) {
    qx::TCipherObject& c = self.Cipher;
    bool progress = false;
    if (self.Given < self.Data.size() && Up(c.Status())) {
        const std::size_t n = std::min(self.Data.size() - self.Given, 1 + owner.Below(50000));
        std::string block = self.Data.substr(self.Given, n);
        // In place, as an owner that sends by itself (refused while a proof or queued data waits); or
        // through the out FIFO.
        if (owner.Below(2) == 0 && c.EncodeInPlace(reinterpret_cast<std::uint8_t*>(block.data()), n)) {
            peer.Incoming += block;
            self.Given += n;
        } else {
            self.Given += c.WritePlain(block.data(), n);
        }
        progress = true;
    }
    std::uint8_t out[40000];  // more than the out FIFO holds
    const std::size_t room = 1 + owner.Below(sizeof out);
    const std::size_t produced = c.Encode(out, room);
    Check(produced <= room, "Encode gives at most room");
    peer.Incoming.append(reinterpret_cast<const char*>(out), produced);
    progress = progress || produced > 0;

    if (self.Read < self.Incoming.size()) {
        const std::size_t piece = std::min(self.Incoming.size() - self.Read, pieces.Piece(64));
        std::string bytes = self.Incoming.substr(self.Read, piece);
        auto* p = reinterpret_cast<std::uint8_t*>(bytes.data());
        if (owner.Below(2) == 0 && c.DecodeInPlace(p, piece)) {
            self.Received += bytes;
            self.Read += piece;
        } else {
            const std::size_t took = c.Decode(p, piece);
            Check(took <= piece, "Decode takes at most what it is given");
            Check(took > 0 || c.InFree() == 0, "an honest stream is taken whole unless the FIFO is full");
            self.Read += took;
        }
        progress = true;
    }
    // Now and then nothing is read, so that the in FIFO fills up.
    char block[16384];
    const std::size_t n = c.ReadPlain(block, owner.Below(3) == 0 ? 0 : owner.Below(sizeof block + 1));
    self.Received.append(block, n);
    progress = progress || n > 0;
    CheckFifos(c);
    return progress;
}

void HonestPair(const std::uint8_t* data, std::size_t size, std::uint8_t config, std::uint8_t choices,
                Random& pieces, Random& owner) {
    std::string body(reinterpret_cast<const char*>(data), size);
    std::string repeated;
    for (int i = 0; i < 1 << (choices >> 5) && repeated.size() < MaxHonestData; ++i) repeated += body;
    const bool responder = (config & 1) != 0;
    const bool strict = (config & 4) != 0;
    const bool ourEncrypt = (config & 8) != 0, peerEncrypt = (config & 128) != 0;
    const char* key = Keys[(config >> 4) & 3];
    Side ours, theirs;
    Configure(ours.Cipher, responder, (config & 2) != 0, strict, ourEncrypt, true, key);
    Configure(theirs.Cipher, !responder, true, strict, peerEncrypt, true, key);
    ours.Data = repeated.substr(0, repeated.size() / 2);
    theirs.Data = repeated.substr(repeated.size() / 2);

    // A turn may move nothing (the owner chose to read nothing from a full FIFO), but never many in a row.
    for (int idle = 0; idle < 100;) {
        const bool a = Turn(ours, theirs, pieces, owner);
        const bool b = Turn(theirs, ours, pieces, owner);
        idle = a || b ? 0 : idle + 1;
        const bool done = ours.Given == ours.Data.size() && theirs.Given == theirs.Data.size() &&
                          ours.Cipher.OutPending() == 0 && theirs.Cipher.OutPending() == 0 &&
                          ours.Read == ours.Incoming.size() && theirs.Read == theirs.Incoming.size() &&
                          ours.Cipher.InCount() == 0 && theirs.Cipher.InCount() == 0;
        if (done) break;
    }
    for (Side* side : {&ours, &theirs}) {
        const int status = side->Cipher.Status();
        Check(status == qx::csLinkPlain || status == qx::csLinkEnciphered, "an honest pair comes up");
        const bool isResponder = side->Cipher.Responder;
        const bool wanted = side == &ours ? ourEncrypt : peerEncrypt;
        const bool responderEncrypts = responder ? ourEncrypt : peerEncrypt;
        const bool enciphers = isResponder ? wanted : wanted && responderEncrypts;
        Check(status == (enciphers ? qx::csLinkEnciphered : qx::csLinkPlain),
              "each side enciphers as agreed");
    }
    Check(ours.Received == theirs.Data, "the peer's data arrives unchanged");
    Check(theirs.Received == ours.Data, "our data arrives unchanged");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::uint8_t config = data[0];
    Random pieces(data[1]);
    Random owner(data[2]);
    if ((config & 64) != 0) {
        HonestPair(data + 3, size - 3, config, data[2], pieces, owner);
    } else {
        RawStream(data + 3, size - 3, config, pieces, owner);
    }
    return 0;
}
