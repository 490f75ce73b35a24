#pragma once
// Data files as the remote buffers write them: plain bytes, or a 48-byte header with its 4 proof
// bytes and the data behind it enciphered with the header's keystream. Either form may be
// zlib-compressed as a whole first (the queue file's name then holds ".zlib").

#include <zlib.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "proxylink/uQXCipher.h"

namespace qx::test {

enum class DataForm { Plain, Enciphered, PlainHeader, Compressed, EncipheredCompressed };

inline bool IsCompressed(DataForm form) {
    return form == DataForm::Compressed || form == DataForm::EncipheredCompressed;
}

inline const char* DataFormName(DataForm form) {
    switch (form) {
        case DataForm::Plain:
            return "Plain";
        case DataForm::Enciphered:
            return "Enciphered";
        case DataForm::PlainHeader:
            return "PlainHeader";
        case DataForm::Compressed:
            return "Compressed";
        case DataForm::EncipheredCompressed:
            return "EncipheredCompressed";
    }
    return "?";
}

// The zlib stream format (RFC 1950) that inflate reads, by zlib itself.
inline std::string Deflate(std::string_view plain, int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(static_cast<uLong>(plain.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &size,
                  reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size()),
                  level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    packed.resize(size);
    return packed;
}

inline constexpr std::string_view NoProof{"\0\0\0\0", 4};  // what a receiving collector expects

// The header for key, the proof bytes, then body (enciphered when encrypt). A body enciphered under
// one key and read under another is the "wrong key" case; other proof bytes the "wrong proof" case.
inline std::string WithHeader(std::string_view body, const std::string& key, bool encrypt = true,
                              std::string_view proof = NoProof, std::uint32_t salt = 0x01020304) {
    TBuiltHeader built = BuildHeader(encrypt, SecretOfKey(key), salt);
    std::string data = std::string(built.Header.begin(), built.Header.end());
    data += proof;
    std::string payload(body);
    XorKeystream(built.Keystream, reinterpret_cast<std::uint8_t*>(payload.data()), payload.size());
    return data + payload;
}

// The queue file for plain data in the given form, keyed by key where it has a header.
inline std::string DataFile(DataForm form, std::string_view plain, const std::string& key) {
    const std::string packed = IsCompressed(form) ? Deflate(plain) : std::string(plain);
    switch (form) {
        case DataForm::Plain:
        case DataForm::Compressed:
            return packed;
        case DataForm::Enciphered:
        case DataForm::EncipheredCompressed:
            return WithHeader(packed, key, true);
        case DataForm::PlainHeader:
            return WithHeader(packed, key, false);
    }
    return packed;
}

}  // namespace qx::test
