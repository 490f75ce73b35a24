#pragma once
// What the proxy responder sends and where the collector's data goes: a pseudo-random stream that is
// the same on every link, the folder's data files one after another, and the take file; and the
// SHA-256 of each direction, so that a test can compare the two ends of a link by one line.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"

struct evp_md_ctx_st;

namespace qx::buffer {

// SHA-256 of everything added, as lower-case hex.
class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Add(const std::uint8_t* data, std::size_t n);
    std::string Hex();  // ends the digest: call once

private:
    evp_md_ctx_st* Context;
};

// The bytes a link sends, block by block.
class TPayloadSource {
public:
    virtual ~TPayloadSource() = default;
    // Up to room bytes into buffer; 0 once the source is used up. Raises std::runtime_error when a
    // file cannot be read.
    virtual std::size_t Fill(std::uint8_t* buffer, std::size_t room) = 0;
};

// N bytes of splitmix64 from seed 0, each 64-bit output little-endian: the same N bytes every time,
// and cheap enough not to slow a gigabyte down.
class TStreamSource : public TPayloadSource {
public:
    explicit TStreamSource(std::uint64_t bytes) : Left(bytes) {}
    std::size_t Fill(std::uint8_t* buffer, std::size_t room) override;

private:
    std::uint64_t NextWord();

    std::uint64_t Left;
    std::uint64_t State = 0;
    std::uint64_t Spare = 0;  // bytes of a word not yet handed out, lowest first
    int SpareBytes = 0;
};

// The regular files of dir in listing order (oldest first), as they were when the source was made;
// one that has gone since is skipped. The files are only read.
class TFilesSource : public TPayloadSource {
public:
    explicit TFilesSource(const std::filesystem::path& dir);
    std::size_t Fill(std::uint8_t* buffer, std::size_t room) override;

private:
    std::filesystem::path Dir;
    std::vector<std::string> Names;
    std::size_t Next = 0;
    TFileDescriptor Current;
    std::string CurrentName;
};

// The file that --proxy-take file:PATH appends to. Raises std::runtime_error when it cannot be opened
// or written.
class TTakeFile {
public:
    explicit TTakeFile(const std::filesystem::path& path);
    void Write(const std::uint8_t* data, std::size_t n);

private:
    std::filesystem::path Path;
    TFileDescriptor File;
};

}  // namespace qx::buffer
