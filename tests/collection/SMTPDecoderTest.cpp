/*
 * Tests TSMTPDecoder, which reads a stored message file, takes its first application/octet-stream
 * part and writes the decoded bytes to a queue item. The fixture points Queue at a TQueue in a
 * scratch directory for each test and clears it afterwards. DecodeAndCommit runs DecodeMessage,
 * reads the results, commits the item and reads the committed file back. The cases cover part
 * selection, names, sizes and damage reports, the discarding of uncommitted or failed items, large
 * input, and agreement with Python's email package on generated messages.
 */
#include "collection/SMTPDecoder.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "platform/ProcessStart.h"
#include "queue/QueueGlobal.h"
#include "support/TempDir.h"

namespace qx {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A stored message decoded into a real queue in a scratch directory.
class SMTPDecoderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(Dir.File("queue"));
        TestQueue.SetQueuePath(Dir.File("queue"));
        TestQueue.SetArchivePath(Dir.File("archive"));
        // Queue number 0 makes the first item "North=_000000000001", the name every test expects;
        // the case loop resets it for each case.
        TestQueue.SetQueueID(0);
        Queue = &TestQueue;
    }
    // Cleared so that Queue never points at a fixture that has been destroyed.
    void TearDown() override { Queue = nullptr; }

    std::string Store(const std::string& message) {
        const std::string path = Dir.File("message.eml");
        // Every call writes the same path, so each case replaces the previous message.
        WriteFile(path, message);
        return path;
    }
    // Decodes the message and commits its attachment as the collector does.
    struct TResult {
        bool HasAttachment = false;
        std::string Name;
        std::string ItemName;  // empty: no item (none found, or discarded)
        std::int64_t Size = 0;
        std::string Damage;
        std::string Bytes;  // of the committed queue file
    };
    TResult DecodeAndCommit(const std::string& path) {
        TResult result;
        TSMTPDecoder decoder(path, "North");
        decoder.DecodeMessage();
        result.HasAttachment = decoder.HasAttachment();
        result.Name = decoder.AttachmentName();
        result.Size = decoder.AttachmentSize();
        result.Damage = decoder.Damage();
        // Tests false when no item exists: none was found, or it was discarded. Only then are the
        // item name read, the item committed and its file read back.
        if (decoder.Attachment()) {
            result.ItemName = decoder.Attachment().Name();
            decoder.Attachment().Commit();
            // A committed item is stored as its name plus ".data" in the queue directory.
            result.Bytes = ReadFile(Dir.File("queue/" + result.ItemName + ".data"));
        }
        return result;
    }
    std::set<std::string> QueueFiles() {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(Dir.File("queue")))
            names.insert(e.path().filename().string());
        return names;
    }

    TempDir Dir;
    TQueue TestQueue;
};

// Lower-case hex, two digits per byte with the high nibble first, so binary bytes and names
// compare as single tokens against the script's output.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Debian's Python (another python3 may come first on PATH) with the arguments; its standard output.
std::string RunPython(const std::vector<std::string>& args) {
    TProcessSetup setup;
    setup.Arguments = {"/usr/bin/python3"};
    setup.Arguments.insert(setup.Arguments.end(), args.begin(), args.end());
    setup.Output = TChildStream::NewPipe();
    TStartedProcess started;
    // A start failure is returned as text, which then fails whatever comparison the caller makes.
    if (StartProcess(setup, started) != 0) return "cannot start python3";
    std::string output;
    char block[65536];
    ssize_t got = 0;
    // Reads until end of file on the pipe before waiting; waiting first could block a child whose
    // output fills the pipe.
    while ((got = ::read(started.Output.Get(), block, sizeof block)) > 0)
        output.append(block, static_cast<std::size_t>(got));
    const int status = WaitForProcess(started.Pid);
    // A child that failed or was killed marks its output, so the caller's comparison fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) output += "\npython3 failed";
    return output;
}

const char* const ZlibMessage =
    "From: buffer@north\r\n"
    "Subject:   North data\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"=_sep_1\"\r\n"
    "\r\n"
    "This is a multi-part message in MIME format.\r\n"
    "--=_sep_1\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "Data file attached.\r\n"
    "--=_sep_1\r\n"
    "Content-Type: application/octet-stream; name=\"north_1.zlib\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"north_1.zlib\"\r\n"
    "\r\n"
    "SGVsbG8sIHF1ZXVl\r\n"
    "IQ==\r\n"
    "--=_sep_1--\r\n"
    "epilogue\r\n";

// The base64 body decodes to "Hello, queue!", which is 13 bytes. The item name ends in ".zlib"
// like the attachment's file name, while the "capitals" case below with "A.ZLIB" expects no
// ending.
TEST_F(SMTPDecoderTest, QueuesTheOctetPartAsACompressedItem) {
    TSMTPDecoder decoder(Store(ZlibMessage), "North");
    decoder.DecodeMessage();
    EXPECT_EQ(decoder.Subject(), "North data");
    EXPECT_EQ(decoder.AttachmentName(), "north_1.zlib");
    EXPECT_TRUE(decoder.HasAttachment());
    EXPECT_EQ(decoder.AttachmentSize(), 13);
    EXPECT_EQ(decoder.Damage(), "");
    ASSERT_TRUE(decoder.Attachment());
    EXPECT_EQ(decoder.Attachment().Name(), "North=_000000000001.zlib");
    decoder.Attachment().Commit();
    // Only the committed data file remains; no other name is left behind in the queue directory.
    EXPECT_EQ(QueueFiles(), std::set<std::string>{"North=_000000000001.zlib.data"});
    EXPECT_EQ(ReadFile(Dir.File("queue/North=_000000000001.zlib.data")), "Hello, queue!");
}

std::string Multipart(const std::string& parts) {
    return "Subject: x\r\nContent-Type: multipart/mixed; boundary=sep\r\n\r\n" + parts;
}

TEST_F(SMTPDecoderTest, SelectsTheFirstOctetPart) {
    const std::string base64Part =
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n";
    struct TCase {
        std::string Name, Message;
        bool HasAttachment;
        std::string AttachmentName, ItemName, Bytes;
        std::int64_t Size;
        std::string Damage;
    } cases[] = {
        {"two octet parts",
         Multipart("--sep\r\n" + base64Part +
                   "Content-Description: filename=one.dat\r\n\r\nQUJD\r\n--sep\r\n" + base64Part +
                   "\r\nREVG\r\n--sep--\r\n"),
         true, "one.dat", "North=_000000000001", "ABC", 3, ""},
        {"capitals",
         Multipart("--SEP\r\nContent-Type: Application/OCTET-Stream\r\nContent-Disposition: x; "
                   "filename=A.ZLIB\r\n\r\nas read\r\n--Sep--\r\n"),
         true, "A.ZLIB", "North=_000000000001", "as read", 7, ""},
        {"no octet part", Multipart("--sep\r\nContent-Type: text/plain\r\n\r\ntext\r\n--sep--\r\n"), false,
         "", "", "", 0, ""},
        {"not multipart", "Content-Type: application/octet-stream\r\n\r\ndata\r\n", false, "", "", "", 0, ""},
        {"no boundary parameter",
         "Content-Type: multipart/mixed\r\n\r\n--sep\r\n" + base64Part + "\r\nQUJD\r\n--sep--\r\n", false, "",
         "", "", 0, ""},
        {"boundary never seen", Multipart("--other\r\n" + base64Part + "\r\nQUJD\r\n--other--\r\n"), false,
         "", "", "", 0, ""},
        // Empty: the item is deleted at commit, and the size says 0.
        {"empty octet part", Multipart("--sep\r\n" + base64Part + "\r\n--sep--\r\n"), true, "",
         "North=_000000000001", "", 0, ""},
        // The epilogue, and the parts after the attachment, never reach it.
        {"epilogue",
         Multipart("--sep\r\n" + base64Part + "\r\nQUJD\r\n--sep--\r\nREVG\r\n--sep\r\n\r\nREVG\r\n"), true,
         "", "North=_000000000001", "ABC", 3, ""},
        {"closed by the next part", Multipart("--sep\r\n" + base64Part + "\r\nQUJD\r\n--sep\r\n\r\nx\r\n"),
         true, "", "North=_000000000001", "ABC", 3, ""},
        {"no closing boundary", Multipart("--sep\r\n" + base64Part + "\r\nQUJD\r\nREVG"), true, "", "", "", 6,
         "No boundary closes the attachment"},
        {"cut in the header", Multipart("--sep\r\n" + base64Part), false, "", "", "", 0, ""},
    };
    // The cases share one fixture, so after each case the loop empties the queue directory and
    // resets the queue number, keeping every item at number 1.
    for (const TCase& c : cases) {
        const TResult result = DecodeAndCommit(Store(c.Message));
        EXPECT_EQ(result.HasAttachment, c.HasAttachment) << c.Name;
        EXPECT_EQ(result.Name, c.AttachmentName) << c.Name;
        EXPECT_EQ(result.ItemName, c.ItemName) << c.Name;
        EXPECT_EQ(result.Bytes, c.Bytes) << c.Name;
        EXPECT_EQ(result.Size, c.Size) << c.Name;
        // Damage is set only in "no closing boundary". There, the 6 decoded bytes count in Size,
        // but the item is discarded, so ItemName and Bytes stay empty.
        EXPECT_EQ(result.Damage, c.Damage) << c.Name;
        // Nothing else is left in the queue, under any name.
        EXPECT_EQ(QueueFiles(),
                  c.Bytes.empty() ? std::set<std::string>{} : std::set<std::string>{c.ItemName + ".data"})
            << c.Name;
        for (const std::string& name : QueueFiles()) std::filesystem::remove(Dir.File("queue/" + name));
        TestQueue.SetQueueID(0);
    }
}

// An item the collector never commits (the message was not safe) is discarded with the decoder.
TEST_F(SMTPDecoderTest, AnUncommittedItemIsDiscarded) {
    {
        // The item is in the queue directory while the decoder lives and is gone once the decoder
        // is destroyed at the end of the block.
        TSMTPDecoder decoder(Store(ZlibMessage), "North");
        decoder.DecodeMessage();
        EXPECT_EQ(QueueFiles().size(), 1u);
    }
    EXPECT_TRUE(QueueFiles().empty());
}

// Attachments larger than the read and write blocks, with every line end cut somewhere by them.
// size bytes (a multiple of 3) and a message carrying them as a base64 attachment in 76-character lines.
std::string Data(std::size_t size) {
    std::string data;
    // Bytes from a fixed formula, so every run builds the same data without a random source.
    for (std::size_t i = 0; i < size; ++i) data += static_cast<char>((i * 7919u) >> 3);
    return data;
}
std::string Base64Message(const std::string& data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < data.size(); i += 3) {
        // Each step packs three bytes into 24 bits and emits four characters, which is why the
        // size must be a multiple of 3.
        const unsigned bits = static_cast<unsigned char>(data[i]) << 16 |
                              static_cast<unsigned char>(data[i + 1]) << 8 |
                              static_cast<unsigned char>(data[i + 2]);
        for (const int shift : {18, 12, 6, 0}) encoded += alphabet[(bits >> shift) & 63];
        // i steps by 3, so i % 57 == 54 holds at the last group of each 57 bytes, ending a line
        // after 19 groups of 4, or 76 characters.
        if (i % 57 == 54) encoded += "\r\n";
    }
    return Multipart(
        "--sep\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        encoded + "\r\n--sep--\r\n");
}

TEST_F(SMTPDecoderTest, LargeAttachmentThroughTheBlocks) {
    const std::string data = Data(300000);
    const TResult result = DecodeAndCommit(Store(Base64Message(data)));
    EXPECT_EQ(result.Size, 300000);
    // EXPECT_TRUE on the comparison avoids printing 300000 bytes if it fails.
    EXPECT_TRUE(result.Bytes == data);
}

// A queue file that stops taking data part-way (as on a full disk: here a file size limit) fails the
// decoding and leaves nothing in the queue.
TEST_F(SMTPDecoderTest, AWriteFailurePartWayDiscardsTheItem) {
    const std::string path = Store(Base64Message(Data(300000)));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Exceeding the file size limit raises SIGXFSZ, whose default action ends the process;
    // ignoring it makes the oversized write fail with EFBIG instead.
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // The message, about 400000 bytes, was stored before the limit was set; only the 300000-byte
    // queue item runs into it.
    limited.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    TSMTPDecoder decoder(path, "North");
    try {
        decoder.DecodeMessage();
        ADD_FAILURE() << "no error";
    } catch (const EFileError& e) {
        EXPECT_EQ(e.ErrorCode, EFBIG) << e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    EXPECT_FALSE(decoder.Attachment());
    EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(SMTPDecoderTest, Failures) {
    // No message file; a directory, which opens but cannot be read.
    for (const std::string& path : {Dir.File("missing.eml"), Dir.File("queue")}) {
        TSMTPDecoder decoder(path, "North");
        // The missing file cannot be opened, and the directory opens but cannot be read; in
        // neither case may an item be left.
        EXPECT_THROW(decoder.DecodeMessage(), EFileError) << path;
        EXPECT_FALSE(decoder.Attachment());
    }
    // The queue folder is gone: no item can be made.
    std::filesystem::remove(Dir.File("queue"));
    TSMTPDecoder decoder(Store(ZlibMessage), "North");
    EXPECT_THROW(decoder.DecodeMessage(), EFileError);
    EXPECT_FALSE(decoder.Attachment());
}

// Python's email package reads the same messages: the attachment bytes and names must agree.
TEST_F(SMTPDecoderTest, AgreesWithPythonsEmailPackage) {
    const std::string script = std::string(QX_TESTS_DIR) + "/collection/mime_oracle.py";
    const std::string messages = Dir.File("messages");
    std::filesystem::create_directories(messages);
    // "make" writes the sample messages into the directory and must print nothing.
    ASSERT_EQ(RunPython({script, "make", messages}), "");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(messages)) files.push_back(e.path().string());
    // Sorted once and used both as the extract arguments and for the loop, so the nth pair of
    // tokens belongs to the nth file.
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u);
    std::vector<std::string> args = {script, "extract"};
    args.insert(args.end(), files.begin(), files.end());
    // For each file, extract prints two whitespace-separated tokens: "-", or "+" followed by the
    // hex of the attachment bytes, and then the same form for its name.
    std::istringstream expected(RunPython(args));
    for (const std::string& file : files) {
        std::string bytes, name;
        ASSERT_TRUE(expected >> bytes >> name) << file;
        const TResult result = DecodeAndCommit(file);
        EXPECT_EQ(result.HasAttachment, bytes != "-") << file;
        EXPECT_EQ(result.HasAttachment ? "+" + Hex(result.Bytes) : "-", bytes) << file;
        // A name is compared only when the script reports one.
        if (name != "-") {
            EXPECT_EQ("+" + Hex(result.Name), name) << file;
        }
    }
}

}  // namespace
}  // namespace qx
