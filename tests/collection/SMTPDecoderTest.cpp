#include "collection/SMTPDecoder.h"

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/Exceptions.h"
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
        TestQueue.SetQueueID(0);
        Queue = &TestQueue;
    }
    void TearDown() override { Queue = nullptr; }

    std::string Store(const std::string& message) {
        const std::string path = Dir.File("message.eml");
        WriteFile(path, message);
        return path;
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
    EXPECT_EQ(QueueFiles(), std::set<std::string>{"North=_000000000001.zlib.data"});
    EXPECT_EQ(ReadFile(Dir.File("queue/North=_000000000001.zlib.data")), "Hello, queue!");
}

}  // namespace
}  // namespace qx
