/*
 * Runs the link handshake as two state variables, Receive and Send. Decode advances them as bytes
 * arrive, Encode as bytes leave, and Status reads them. Decode gathers the 48-byte header in
 * Candidate and hands it to TakeCandidate or TakeNoHeader, which decide whether the stream is
 * keyed, plain or failed. Decode then gathers the 4-byte proof. Only the data states let bytes
 * through the receive keystream into the in FIFO. Encode gives the header, then the proof, then
 * out-FIFO data, and each step waits on the receive state. Finish settles a stream that ended
 * inside the header or the proof.
 */
#include "proxylink/uCipherObject.h"

#include <algorithm>
#include <cstring>

namespace qx {

TCipherBuffer::TCipherBuffer() : Block(std::make_unique<std::uint8_t[]>(DefaultCapacity)) {}

// Copies the front bytes out and moves the rest down, so the data always starts at Block[0]. For
// example, with Used 10, reading 4 moves the last 6 bytes to the front.
std::size_t TCipherBuffer::Read(void* destination, std::size_t n) {
    n = std::min(n, Used);
    if (n == 0) return 0;
    std::memcpy(destination, Block.get(), n);
    Used -= n;
    std::memmove(Block.get(), Block.get() + n, Used);
    return n;
}

// Appends after the last used byte; a full buffer takes 0 bytes.
std::size_t TCipherBuffer::Write(const void* source, std::size_t n) {
    n = std::min(n, Free());
    if (n == 0) return 0;
    std::memcpy(Block.get() + Used, source, n);
    Used += n;
    return n;
}

// The gathered header and proof progress, the FIFOs and both keystreams are cleared, so a reused
// object carries nothing over from the previous stream.
bool TCipherObject::Reset() {
    Receive = rsHeader;
    if (Responder) {
        Send = ssHeader;
    } else {
        Send = ssWaitHeader;
        Key.clear();
    }
    InFifo.Clear();
    OutFifo.Clear();
    ReceiveKeystream.Clear();
    SendKeystream.Clear();
    CandidateFill = 0;
    ProofFill = 0;
    Encrypt = EncryptWanted;
    return Encrypt;
}

void TCipherObject::Fail(std::string_view text) {
    // LastErrorText is set before OnError runs, so the handler can already read LastError.
    LastErrorText = text;
    if (OnError) OnError(this, std::string(text));
}

bool TCipherObject::TakeNoHeader(std::size_t count) {
    // A responder never accepts a stream without a header, whatever PlainAllowed says.
    if (Responder) {
        Receive = rsFailed;
        Send = ssReceiveOnly;
        Fail(ErrPlainSecretMismatch);
        return false;
    }
    if (!PlainAllowed) {
        Receive = rsRefused;
        Send = ssFailed;
        Fail(ErrPlainNotAllowed);
        return false;
    }
    Receive = rsPlain;
    Send = ssPlain;
    // Nothing has entered the in FIFO before the header decision, so all count bytes fit. The
    // receive keystream is zero here: plain bytes go in as they came.
    InFifo.Write(Candidate.data(), count);
    return true;
}

bool TCipherObject::TakeCandidate() {
    Received = Candidate;
    PeerSaltValue = HeaderSalt(Received);
    // The own salt lies half the 32-bit range from the peer's and wraps around. Peer 0x10 gives
    // 0x80000010; peer 0x90000000 gives 0x10000000.
    OwnSaltValue = PeerSaltValue + 0x80000000u;
    if (!Responder && OnHeader) OnHeader(this, Received);  // may still set Key
    const TVerifyResult r = VerifyHeader(SecretOfKey(Key), Received, ReceiveKeystream, ProofToSend);
    if (r == vrNoHeader) return TakeNoHeader(HeaderSize);
    if (r == vrWrongSecret) {
        Receive = rsFailed;
        Send = ssReceiveOnly;
        Fail(Responder ? ErrPlainSecretMismatch : ErrSecretMismatch);
        return false;
    }
    const bool proofExchange = (Received[FlagsOffset] & FlagProof) != 0;
    if (Responder) {
        if (proofExchange) {
            Receive = rsProof;
        } else {
            Receive = rsDataNoProof;
            Send = ssReceiveOnly;
        }
        ProofFill = 0;
        return true;
    }
    if (Send == ssPlain) {  // we already chose a plain link by speaking first
        Receive = rsFailed;
        Send = ssReceiveOnly;
        Fail(ErrPlainError);
        return false;
    }
    if (proofExchange) {
        Receive = rsProof;
        // An initiator that was waiting now has its own header due, so the next Encode sends it.
        if (Send == ssWaitHeader) Send = ssHeader;
        if (r == vrPlain) Encrypt = false;  // answer a plain peer in plain
    } else {
        Receive = rsDataNoProof;
        Send = ssReceiveOnly;
    }
    ProofFill = 0;
    return true;
}

void TCipherObject::ProofMismatch() {
    // The live link keeps receiving (data without proof); a strict owner treats it as a wrong secret.
    Receive = StrictProof ? rsFailed : rsDataNoProof;
    Send = ssReceiveOnly;
    Fail(ErrSecretVerification);
}

// The loop takes header and proof bytes piece by piece. Once a data state is reached, or the input
// is used up, the rest is deciphered and queued up to the in FIFO's free space. With n 100, a
// 48-byte header and 4 proof bytes are taken, which leaves 48. If the FIFO has 30 free, result is
// 100 - 18 = 82.
std::size_t TCipherObject::Decode(std::uint8_t* buffer, std::size_t n) {
    std::size_t result = n;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t remaining = n - pos;
        if (Receive == rsData || Receive == rsDataNoProof || Receive == rsPlain || remaining == 0) {
            const std::size_t taken = std::min(remaining, InFifo.Free());
            result -= remaining - taken;  // the tail stays untouched in buffer for the next call
            XorKeystream(ReceiveKeystream, buffer + pos, taken);
            InFifo.Write(buffer + pos, taken);
            return result;
        }
        switch (Receive) {
            case rsHeader: {
                const std::size_t part = std::min(HeaderSize - CandidateFill, remaining);
                const std::size_t before = CandidateFill;
                std::memcpy(Candidate.data() + CandidateFill, buffer + pos, part);
                CandidateFill += part;
                pos += part;
                // Only the bytes new in this call are compared; earlier ones were checked by
                // earlier calls.
                if (!StartsLikeHeader(before)) {
                    // A plain peer that sends less than a header and then waits must not be held up.
                    const std::size_t count = CandidateFill;
                    CandidateFill = 0;
                    if (!TakeNoHeader(count)) return 0;
                    // On success the state is now rsPlain, so the next pass of the loop queues the
                    // rest of this buffer after the gathered bytes.
                    break;
                }
                if (CandidateFill < HeaderSize) break;  // the rest comes in a later call
                CandidateFill = 0;
                if (!TakeCandidate()) return 0;
                break;
            }
            case rsProof: {
                const std::size_t part = std::min(ProofSize - ProofFill, remaining);
                std::memcpy(ProofIn.data() + ProofFill, buffer + pos, part);
                ProofFill += part;
                pos += part;
                if (ProofFill < ProofSize) break;
                ProofFill = 0;
                // ExpectedProof was built when Encode sent our header.
                if (ProofIn == ExpectedProof) {
                    Receive = rsData;
                    break;
                }
                ProofMismatch();
                return 0;  // the rest of this call is dropped; later calls are data (unless strict)
            }
            default:  // failed or refused: nothing is taken
                return 0;
        }
    }
}

bool TCipherObject::StartsLikeHeader(std::size_t checkedBefore) const {
    // Bytes past the marker are not checked here. A full candidate that matches the marker goes on
    // to TakeCandidate for verification.
    const std::size_t end = std::min(CandidateFill, HeaderMarkerSize);
    for (std::size_t i = checkedBefore; i < end; ++i)
        if (Candidate[i] != HeaderMarker[i]) return false;
    return true;
}

bool TCipherObject::SendsData() const {
    // ssData counts only once Receive is rsData, that is, after the peer's proof has been checked.
    return (Send == ssData && Receive == rsData) || Send == ssDataNoProof || Send == ssPlain;
}

bool TCipherObject::EncodeInPlace(std::uint8_t* buffer, std::size_t n) {
    // While bytes wait in the out FIFO, sending this buffer directly would put it on the wire
    // ahead of them.
    if (!SendsData() || OutFifo.Count() != 0) return false;
    XorKeystream(SendKeystream, buffer, n);
    return true;
}

bool TCipherObject::DataFlowing() const {
    // While the in FIFO holds bytes, data read in place would overtake them.
    return (Receive == rsData || Receive == rsDataNoProof || Receive == rsPlain) && InFifo.Count() == 0;
}

bool TCipherObject::DecodeInPlace(std::uint8_t* buffer, std::size_t n) {
    if (!DataFlowing()) return false;
    XorKeystream(ReceiveKeystream, buffer, n);
    return true;
}

void TCipherObject::Finish() {
    if (Receive == rsHeader) {
        const std::size_t count = CandidateFill;
        CandidateFill = 0;
        // All marker bytes agreed. A shorter stream, even one that agrees as far as it goes, falls
        // through to plain below, where TakeNoHeader may still refuse it.
        if (count >= HeaderMarkerSize &&
            std::equal(HeaderMarker.begin(), HeaderMarker.end(), Candidate.begin())) {
            // A header cut short proves nothing: the same end as a header that fails its check.
            Receive = rsFailed;
            Send = ssReceiveOnly;
            Fail(Responder ? ErrPlainSecretMismatch : ErrSecretMismatch);
            return;
        }
        TakeNoHeader(count);
    } else if (Receive == rsProof) {
        ProofFill = 0;  // fewer than 4 bytes came: they are not the expected proof
        ProofMismatch();
    }
}

std::size_t TCipherObject::Encode(std::uint8_t* buffer, std::size_t room) {
    switch (Send) {
        case ssHeader: {
            // Without room for the whole header nothing is written, and the header stays due for a
            // later call.
            if (room < HeaderSize) return 0;
            const TBuiltHeader built = BuildHeader(Encrypt, SecretOfKey(Key), OwnSaltValue);
            std::memcpy(buffer, built.Header.data(), HeaderSize);
            SendKeystream = built.Keystream;
            ExpectedProof = built.ExpectedProof;
            // Each header built uses a new salt, so a header sent again after a Reset does not
            // reuse the old one.
            ++OwnSaltValue;
            if (ProofRequired || !Responder) {
                Send = ssProof;
            } else {
                Send = ssDataNoProof;
                // A responder without a proof exchange sends data but takes nothing more, which
                // Status reports as csConfigError.
                Receive = rsFailed;
            }
            return HeaderSize;
        }
        case ssProof:
            // Our proof answers the peer's header, so it waits until that header has been verified
            // (rsProof or rsData).
            if (room < ProofSize || (Receive != rsProof && Receive != rsData)) return 0;
            std::memcpy(buffer, ProofToSend.data(), ProofSize);
            Send = ssData;
            return ProofSize;
        case ssData:
            if (Receive != rsData) return 0;
            [[fallthrough]];
        case ssDataNoProof:
        case ssPlain:
        case ssWaitHeader: {
            const std::size_t n = OutFifo.Read(buffer, room);
            // An initiator that speaks before any header arrived has chosen a plain link.
            if (!Responder && n > 0 && Receive == rsHeader && Send == ssWaitHeader) Send = ssPlain;
            XorKeystream(SendKeystream, buffer, n);
            return n;
        }
        default:
            return 0;
    }
}

std::size_t TCipherObject::OutPending() const {
    const bool headerDue = Send == ssHeader || Send == ssProof || Send == ssWaitHeader;
    return OutFifo.Count() + (headerDue ? HeaderSize : 0);
}

int TCipherObject::Status() const {
    // The checks run in order and the first match wins. For example, rsFailed with ssReceiveOnly
    // is csWrongSecret even when ProofRequired is false.
    if (Receive == rsFailed && Send == ssReceiveOnly) return csWrongSecret;
    if (Receive == rsPlain && Send == ssPlain) return csPlainLink;
    if (Receive == rsRefused && Send == ssFailed) return csPlainRefused;
    if (Receive == rsFailed && !ProofRequired) return csConfigError;
    if (Receive == rsData || Receive == rsDataNoProof) return Encrypt ? csLinkEnciphered : csLinkPlain;
    return csHandshake;
}

}  // namespace qx
