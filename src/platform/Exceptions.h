#pragma once
// The one family of failures: every error the collector raises carries a readable message.

#include <exception>
#include <string>
#include <utility>

namespace qx {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : Message(std::move(message)) {}
    const char* what() const noexcept override { return Message.c_str(); }

    std::string Message;
};

// Misuse of a list: bad index, failed removal.
class EListError : public Exception {
public:
    using Exception::Exception;
};

// Text that does not convert to the wanted value (dates above all).
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A file could not be opened, created, locked, read or written.
class EFileError : public Exception {
public:
    EFileError(std::string message, int errorCode) : Exception(std::move(message)), ErrorCode(errorCode) {}
    int ErrorCode;  // errno, or 0 when the failure is not a system call's
};

// "Cannot open file \"path\". reason" from the current errno.
[[noreturn]] void RaiseFileError(const std::string& action, const std::string& path, int errorCode);

}  // namespace qx
