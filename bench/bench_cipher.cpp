// Deciphering a 64 MB buffer in place with the link keystream, against memcpy of the same buffer: the
// floor of any pass over that much memory on this machine. Goal: at least 400 MB/s. Also shown: the
// byte-at-a-time definition of the keystream (what the block path saves) and a whole data file going
// through the cipher object the way the delivery thread feeds it (8192-byte blocks, Decode, ReadPlain).

#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "proxylink/uCipherObject.h"
#include "proxylink/uQXCipher.h"

namespace {

constexpr std::size_t BufferSize = 64u << 20;
constexpr const char* Key = "0123456789ABCDEF0123456789ABCDEF01234567";

struct Fixture {
    Fixture() : Data(BufferSize), Copy(BufferSize) {
        std::mt19937 random(42);
        for (auto& b : Data) b = static_cast<std::uint8_t>(random());
        Header = qx::BuildHeader(true, qx::SecretOfKey(Key), 0x12345678);
        // A data file as a buffer writes it: header, the proof a fresh receiver expects, enciphered data.
        File.assign(Header.Header.begin(), Header.Header.end());
        File.insert(File.end(), qx::ProofSize, 0);
        std::vector<std::uint8_t> body = Data;
        qx::TKeystream k = Header.Keystream;
        qx::XorKeystream(k, body.data(), body.size());
        File.insert(File.end(), body.begin(), body.end());
    }
    std::vector<std::uint8_t> Data, Copy, File;
    qx::TBuiltHeader Header;
};

Fixture& Data() {
    static Fixture fixture;
    return fixture;
}

void BM_Decipher(benchmark::State& state) {
    Fixture& f = Data();
    qx::TKeystream k = f.Header.Keystream;
    for (auto _ : state) {
        qx::XorKeystream(k, f.Data.data(), f.Data.size());
        benchmark::DoNotOptimize(f.Data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(BufferSize));
}

void BM_DecipherBytewise(benchmark::State& state) {
    Fixture& f = Data();
    qx::TKeystream k = f.Header.Keystream;
    for (auto _ : state) {
        qx::XorKeystreamBytewise(k, f.Data.data(), f.Data.size());
        benchmark::DoNotOptimize(f.Data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(BufferSize));
}

// The peer: one plain copy of the same 64 MB.
void BM_Memcpy(benchmark::State& state) {
    Fixture& f = Data();
    for (auto _ : state) {
        std::memcpy(f.Copy.data(), f.Data.data(), BufferSize);
        benchmark::DoNotOptimize(f.Copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(BufferSize));
}

void BM_DeliverFile(benchmark::State& state) {
    Fixture& f = Data();
    std::uint8_t read[8192], plain[8192];
    for (auto _ : state) {
        qx::TCipherObject cipher;
        cipher.PlainAllowed = true;
        cipher.StrictProof = true;
        cipher.Key = Key;
        std::size_t out = 0;
        for (std::size_t at = 0; at < f.File.size();) {
            const std::size_t n = std::min(sizeof read, f.File.size() - at);
            std::memcpy(read, f.File.data() + at, n);  // stands in for the file read
            cipher.Decode(read, n);
            while (const std::size_t k = cipher.ReadPlain(plain, sizeof plain)) {
                std::memcpy(f.Copy.data() + out, plain, k);  // stands in for the write
                out += k;
            }
            at += n;
        }
        if (out != BufferSize || cipher.Status() != qx::csLinkPlain) state.SkipWithError("file not decoded");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(BufferSize));
}

}  // namespace

BENCHMARK(BM_Decipher)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecipherBytewise)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeliverFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    const auto seconds = qx::bench::RunBenchmarks(argc, argv);
    const auto rate = [](double s) { return static_cast<double>(BufferSize) / s / 1e6; };
    if (!seconds.count("BM_Decipher") || !seconds.count("BM_Memcpy")) return 0;  // filtered out
    const double ours = seconds.at("BM_Decipher"), peer = seconds.at("BM_Memcpy");
    std::printf("\n64 MB (%zu bytes), median per pass; MB/s = 10^6 bytes per second\n", BufferSize);
    std::printf("decipher in place      %9.1f MB/s  (goal >= 400 MB/s: %s)\n", rate(ours),
                rate(ours) >= 400 ? "met" : "NOT MET");
    std::printf("memcpy                 %9.1f MB/s\n", rate(peer));
    if (seconds.count("BM_DecipherBytewise")) {
        std::printf("decipher byte by byte  %9.1f MB/s\n", rate(seconds.at("BM_DecipherBytewise")));
    }
    if (seconds.count("BM_DeliverFile")) {
        std::printf("data file via object   %9.1f MB/s\n", rate(seconds.at("BM_DeliverFile")));
    }
    qx::bench::PrintRatio("decipher 64 MB in place", ours, peer, "memcpy 64 MB");
    if (seconds.count("BM_DeliverFile")) {
        qx::bench::PrintRatio("data file via object", seconds.at("BM_DeliverFile"), peer, "memcpy 64 MB");
    }
    return 0;
}
