// Feeds arbitrary bytes to the CSV engine as a site file: header matching, line splitting, typed
// reads, then one record appended in the file's own column order and the whole file read again.
// Only an impossible date may raise; any other failure, or a broken invariant, aborts the run.

#include <fcntl.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "FuzzSupport.h"
#include "platform/Exceptions.h"
#include "sites/uCSV.h"

namespace {

using qx::fuzz::Check;
using qx::fuzz::WriteInput;

std::string InputPath;


void DeclareSiteSchema(qx::TCSVFile& file) {
    file.Schema.AddString("Name");
    file.Schema.AddString("Key");
    file.Schema.AddString("Destination");
    file.Schema.AddString("Mode");
    file.Schema.AddInteger("Port");
    file.Schema.AddInteger("Interval A");
    file.Schema.AddDateTime("Last Collection");
}

// Reads every record the way the site list loads them; returns the number of records and the last
// record's name ("" when absent).
std::size_t ReadAll(qx::TCSVFile& file, std::string& lastName) {
    std::size_t records = 0;
    file.OpenRead(InputPath);
    while (file.ReadRecord()) {
        ++records;
        lastName.clear();
        for (int i = 0; i < file.Schema.Count(); ++i) {
            if (!file.HasValue()) {
                file.Skip();
                continue;
            }
            switch (file.Schema.Items(i).FieldType) {
                case qx::ctString: {
                    const std::string text = file.ReadString();
                    if (i == 0) lastName = text;
                    break;
                }
                case qx::ctInteger: {
                    const std::int64_t value = file.ReadInteger();
                    Check(qx::CsvTextToInteger(std::to_string(value)) == value, "integer round trip");
                    break;
                }
                case qx::ctDateTime: {
                    qx::TDateTime value = 0;
                    try {
                        value = file.ReadDateTime();
                    } catch (const qx::EConvertError&) {
                        file.Skip();
                        break;
                    }
                    Check(qx::CsvTextToDateTime(qx::CsvDateTimeToText(value)) == value, "date round trip");
                    break;
                }
            }
        }
    }
    file.CloseRead();
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    InputPath = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/fuzz_csv_reader-" +
                std::to_string(::getpid()) + ".csv";
    std::atexit([] { ::unlink(InputPath.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WriteInput(InputPath, data, size);
    std::size_t lineEnds = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\r' || data[i] == '\n') ++lineEnds;
    }
    try {
        qx::TCSVFile file;
        DeclareSiteSchema(file);
        std::string lastName;
        const std::size_t records = ReadAll(file, lastName);
        // The header takes the first line; every record needs a line end before it.
        Check(records <= lineEnds, "records fit the line ends");

        file.OpenWrite(InputPath, true);
        // Empty unquoted fields vanish on reading, so only a name in the first column, and in no
        // other, is sure to come back; a lone unmatched column makes the record a blank line.
        const bool nameFirst = file.Header.Count() > 0 && file.Schema.Items(0).Match == 0;
        const bool blankLine = file.Header.Count() == 1 && file.Header.Items(0).Match < 0;
        file.WriteString("fuzz-name");
        file.WriteString("key");
        file.WriteString("/data/out.dat");
        file.WriteString("FTP");
        file.WriteInteger(-1);
        file.WriteInteger(3600);
        file.WriteDateTime(qx::EncodeDateTime(2024, 3, 5, 7, 8, 9, 0));
        file.WriteRecord();
        file.CloseWrite();

        Check(ReadAll(file, lastName) == records + (blankLine ? 0 : 1),
              "an appended record is one more record");
        if (nameFirst) Check(lastName == "fuzz-name", "appended name reads back");
    } catch (const qx::Exception& e) {
        std::fprintf(stderr, "unexpected error: %s\n", e.what());
        std::abort();
    }
    return 0;
}
