/*
 * Supplies the proxy responder's payload sources, its take file and its digests. TSha256 wraps an
 * OpenSSL digest context that the constructor creates and initializes, Add feeds, and Hex finishes
 * once. TStreamSource generates its bytes from a 64-bit counter mixed by NextWord, and keeps a
 * partly used word between Fill calls. TFilesSource opens the listed files in turn and reads each
 * one to its end. TTakeFile appends received bytes, and every file error surfaces as
 * std::runtime_error.
 */
#include "qxbuffer/ProxyPayload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "platform/FileContent.h"
#include "qxbuffer/DataFileMaker.h"

namespace qx::buffer {

// Context is freed here when init fails because the destructor never runs for a constructor that
// throws.
TSha256::TSha256() : Context(EVP_MD_CTX_new()) {
    if (Context == nullptr) throw std::bad_alloc();
    if (EVP_DigestInit_ex(Context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(Context);
        throw std::runtime_error("SHA-256 is not available");
    }
}

TSha256::~TSha256() {
    EVP_MD_CTX_free(Context);
}

void TSha256::Add(const std::uint8_t* data, std::size_t n) {
    if (n > 0) EVP_DigestUpdate(Context, data, n);
}

// A SHA-256 digest is 32 bytes, so the text is 64 characters: each byte gives two digits, high
// nibble first, so 0xA7 becomes "a7".
std::string TSha256::Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(Context, digest, &length);
    static constexpr char Digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        text += Digits[digest[i] >> 4];
        text += Digits[digest[i] & 15];
    }
    return text;
}

std::uint64_t TStreamSource::NextWord() {
    // State steps by a fixed constant on every call and the mixing turns each step into one output
    // word; State starts at 0, so every source yields the same words.
    std::uint64_t z = (State += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Example on a large Left: Fill(room 5) draws a word, hands out its five low bytes and keeps
// three. Fill(room 8) then hands out those three and draws another word for its last five. The 13
// bytes equal what a single 13-byte call would give.
std::size_t TStreamSource::Fill(std::uint8_t* buffer, std::size_t room) {
    // n is clamped to Left, so once Left reaches 0 every call returns 0, which callers take as the
    // end.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, Left));
    std::size_t i = 0;
    // The rest of a word that the last call cut, so that the bytes never depend on the block sizes.
    for (; i < n && SpareBytes > 0; ++i, --SpareBytes) {
        buffer[i] = static_cast<std::uint8_t>(Spare);
        Spare >>= 8;
    }
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word = NextWord();
        // Swapping on big-endian hosts makes memcpy lay each word out lowest byte first, the same
        // order the spare loops use.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        std::memcpy(buffer + i, &word, 8);
    }
    if (i < n) {
        Spare = NextWord();
        SpareBytes = 8;
        for (; i < n; ++i, --SpareBytes) {
            buffer[i] = static_cast<std::uint8_t>(Spare);
            Spare >>= 8;
        }
    }
    Left -= n;
    return n;
}

TFilesSource::TFilesSource(const std::filesystem::path& dir) : Dir(dir), Names(ListFolder(dir)) {}

std::size_t TFilesSource::Fill(std::uint8_t* buffer, std::size_t room) {
    for (;;) {
        if (!Current) {
            // Returns 0 only after the last listed file; an empty file just reads 0, is closed
            // below, and the loop moves on.
            if (Next == Names.size()) return 0;
            CurrentName = Names[Next++];
            // O_NOFOLLOW makes open fail on a symbolic link; that error is raised like any other
            // except ENOENT.
            Current.Reset(::open((Dir / CurrentName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!Current) {
                if (errno == ENOENT) continue;  // taken away since the listing
                throw std::runtime_error("cannot read " + CurrentName + ": " + std::strerror(errno));
            }
        }
        const ssize_t got = ::read(Current.Get(), buffer, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error("cannot read " + CurrentName + ": " + std::strerror(errno));
        // Each call returns bytes of one file only; a file's end shows up as a read of 0 on a
        // later call.
        if (got > 0) return static_cast<std::size_t>(got);
        Current.Reset();
    }
}

// Opened for appending and created with mode 0644 when absent, so the take of each link is added
// to the end of the same file.
TTakeFile::TTakeFile(const std::filesystem::path& path)
    : Path(path), File(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {
    if (!File) throw std::runtime_error("cannot open " + Path.string() + ": " + std::strerror(errno));
}

void TTakeFile::Write(const std::uint8_t* data, std::size_t n) {
    if (!WriteAll(File.Get(), std::string_view(reinterpret_cast<const char*>(data), n)))
        throw std::runtime_error("cannot write " + Path.string() + ": " + std::strerror(errno));
}

}  // namespace qx::buffer
