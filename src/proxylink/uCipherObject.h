#pragma once
// The link cipher with its header handshake, for one proxy link or one delivered data file. It does no
// I/O: its owner feeds it the bytes it received (Decode) and reads the plain data (ReadPlain), writes
// plain data (WritePlain) and asks for the bytes to send (Encode), and acts on Status.
//
// Initiator (this system) and responder (the remote buffer) each send a 48-byte header keyed by the
// shared secret, verify the other's header, return a 4-byte proof for it and check the proof for their
// own; then data flows, each direction enciphered when its header says so. A stream whose first 48
// bytes carry no header marker is plain data, accepted only when PlainAllowed.
//
// Header and proof bytes are collected across Decode calls, so the stream may arrive in pieces of any
// size. A stream is plain from the first byte that departs from the header marker; one that agrees
// with the marker but ends before 48 bytes can only be judged when it has ended: the owner then calls
// Finish, which settles it, and a proof that never arrived.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "proxylink/uQXCipher.h"

namespace qx {

// A byte FIFO of fixed capacity: writes take only what fits, reads move from the front.
class TCipherBuffer {
public:
    static constexpr std::size_t DefaultCapacity = 32768;

    TCipherBuffer();

    std::size_t Read(void* destination, std::size_t n);    // min(n, Count()) bytes
    std::size_t Write(const void* source, std::size_t n);  // min(n, Free()) bytes
    void Clear() { Used = 0; }
    std::size_t Free() const { return Capacity - Used; }
    std::size_t Count() const { return Used; }

private:
    std::unique_ptr<std::uint8_t[]> Block;
    std::size_t Used = 0;
    std::size_t Capacity = DefaultCapacity;
};

// Error texts, stored in LastError and handed to OnError.
inline constexpr std::string_view ErrPlainSecretMismatch = "Plain/Secret Mismatch";
inline constexpr std::string_view ErrPlainNotAllowed = "Plain text not allowed";
inline constexpr std::string_view ErrSecretMismatch = "Secret Mismatch";
inline constexpr std::string_view ErrPlainError = "Plain error";
inline constexpr std::string_view ErrSecretVerification = "Secret Verification Mismatch";

// Status values.
enum TCipherStatus : int {
    csHandshake = 0,       // handshake not finished
    csWrongSecret = 1,     // wrong secret, a header after plain data, or (StrictProof) a wrong proof
    csPlainLink = 2,       // no header: plain data both ways
    csLinkPlain = 3,       // header verified, we send plain
    csLinkEnciphered = 4,  // header verified, we encipher what we send
    csConfigError = 5,     // responder without proof exchange
    csPlainRefused = 6,    // no header and PlainAllowed is false
};

class TCipherObject {
public:
    using THeaderEvent = std::function<void(TCipherObject* sender, const THeader& header)>;
    using TErrorEvent = std::function<void(TCipherObject* sender, const std::string& message)>;

    // Receive states.
    enum : std::uint8_t {
        rsHeader = 0,       // expecting a header
        rsProof = 1,        // expecting the peer's proof for our header
        rsData = 2,         // proof verified, data
        rsDataNoProof = 3,  // data without proof exchange
        rsPlain = 4,        // plain link
        rsFailed = 5,       // takes nothing more
        rsRefused = 6,      // plain refused
    };
    // Send states.
    enum : std::uint8_t {
        ssHeader = 0,       // our header is due
        ssProof = 1,        // our proof for the peer's header is due
        ssData = 2,         // data after the proofs
        ssDataNoProof = 3,  // data
        ssPlain = 4,        // plain data
        ssWaitHeader = 5,   // waiting for the peer's header
        ssReceiveOnly = 6,  // sending nothing
        ssFailed = 7,       // plain refused: sends nothing
    };

    TCipherObject() = default;
    TCipherObject(const TCipherObject&) = delete;
    TCipherObject& operator=(const TCipherObject&) = delete;

    bool Encrypt = false;  // we encipher what we send; from EncryptWanted, cleared by a plain peer
    bool EncryptWanted = true;
    bool PlainAllowed = false;  // a stream without header is accepted
    bool ProofRequired = true;  // a responder without it ends in csConfigError
    bool Responder = false;
    THeaderEvent OnHeader;  // initiator only: a header candidate, before it is verified
    TErrorEvent OnError;
    std::string Key;  // the secret as hexadecimal text
    // A wrong proof after a header normally is reported and the link carries on receiving, the bytes
    // of that Decode call lost. With StrictProof it fails the stream (csWrongSecret) instead: for a
    // data file, where losing bytes silently is worse than keeping the file back.
    bool StrictProof = false;

    // Back to the start of a stream. An initiator waits for the peer's header and forgets Key (the
    // owner sets it again). Returns Encrypt.
    bool Reset();

    // Takes received bytes: header and proof bytes are consumed, data is deciphered in buffer and
    // appended to the in FIFO. Returns n, less whatever the in FIFO could not take (the tail of buffer,
    // left as it was, to be fed again), or 0 when the stream failed or a wrong proof dropped the rest.
    std::size_t Decode(std::uint8_t* buffer, std::size_t n);
    // The stream has ended: fewer than 48 bytes without a header (or no bytes at all) are plain data;
    // a header cut short is a wrong secret; a proof that never arrived is a wrong proof.
    void Finish();
    // Places the next bytes to send: a header, a proof or enciphered data, at most one of them.
    std::size_t Encode(std::uint8_t* buffer, std::size_t room);

    // For an owner that takes the plain data from its own buffer instead of through the in FIFO: true
    // once the handshake is settled and all that was received has been read out, so that every byte
    // received from now on is data.
    bool DataFlowing() const;
    // Decode for that owner: deciphers n received bytes where they lie, exactly as Decode does before
    // it queues them, and takes them all. Only while DataFlowing; otherwise it returns false and does
    // nothing, and the bytes must go through Decode.
    bool DecodeInPlace(std::uint8_t* buffer, std::size_t n);
    // Our header and proof are out and data may go now (not a receive-only or failed stream).
    bool SendsData() const;
    // The sending side of DecodeInPlace: while SendsData and nothing waits in the out FIFO, enciphers
    // n bytes where they lie, exactly as Encode would, for an owner that sends them itself. Otherwise
    // false and nothing is done: the bytes must go through WritePlain and Encode.
    bool EncodeInPlace(std::uint8_t* buffer, std::size_t n);
    // The peer sent a header that does not take part in the proof exchange: we send nothing.
    bool ReceiveOnly() const { return Send == ssReceiveOnly && Receive != rsFailed; }
    // While DataFlowing: received data passes unchanged (no header, or a header that says plain).
    bool ReceivesPlain() const { return ReceiveKeystream.IsZero(); }

    std::size_t ReadPlain(void* buffer, std::size_t n) { return InFifo.Read(buffer, n); }
    std::size_t WritePlain(const void* buffer, std::size_t n) { return OutFifo.Write(buffer, n); }
    std::size_t InFree() const { return InFifo.Free(); }
    std::size_t OutFree() const { return OutFifo.Free(); }
    std::size_t InCount() const { return InFifo.Count(); }
    // The out FIFO's bytes, plus a header's 48 while one may still be sent.
    std::size_t OutPending() const;
    int Status() const;
    const std::string& LastError() const { return LastErrorText; }

    std::uint8_t RecvState() const { return Receive; }
    std::uint8_t SendState() const { return Send; }
    std::uint32_t PeerSalt() const { return PeerSaltValue; }
    std::uint32_t OwnSalt() const { return OwnSaltValue; }
    const THeader& ReceivedHeader() const { return Received; }

private:
    void Fail(std::string_view text);
    // The first 48 bytes are in Candidate: decide whether they are a header. False when the stream
    // failed; otherwise Candidate's bytes are consumed or (plain stream) already in the in FIFO.
    bool TakeCandidate();
    // The stream has no header; its first count bytes are in Candidate.
    bool TakeNoHeader(std::size_t count);
    void ProofMismatch();
    // Candidate's bytes from checkedBefore on still agree with the header marker.
    bool StartsLikeHeader(std::size_t checkedBefore) const;

    std::uint32_t PeerSaltValue = 0;
    std::uint32_t OwnSaltValue = 0;
    TCipherBuffer InFifo;   // deciphered data for the owner
    TCipherBuffer OutFifo;  // the owner's plain data, to be enciphered and sent
    std::uint8_t Receive = rsHeader;
    std::uint8_t Send = ssHeader;
    TProof ProofToSend{};    // for the peer's header
    TProof ExpectedProof{};  // the peer must return it for ours; zero until we built one
    TKeystream ReceiveKeystream;
    TKeystream SendKeystream;
    std::string LastErrorText;
    THeader Received{};  // the last header candidate as it arrived

    THeader Candidate{};  // header bytes gathered so far
    std::size_t CandidateFill = 0;
    TProof ProofIn{};  // proof bytes gathered so far
    std::size_t ProofFill = 0;
};

}  // namespace qx
