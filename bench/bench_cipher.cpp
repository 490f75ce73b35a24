// Deciphering a 64 MB buffer in place with the link keystream, against memcpy of the same buffer: the
// floor of any pass over that much memory on this machine. Goal: at least 400 MB/s. Also shown: each
// way of making the keystream on its own (the byte-at-a-time definition, the SSE2 and the AVX2 block
// paths; the program uses the fastest this processor has), and a whole data file going through the
// cipher object as the delivery thread feeds it: the header through Decode, then the data deciphered
// where it was read (DecodeInPlace); and, for comparison, all of it through Decode and ReadPlain.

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

void DecipherOn(benchmark::State& state, qx::TKeystreamPath path) {
    if (!qx::KeystreamPathAvailable(path)) {
        state.SkipWithError("this processor does not have that path");
        return;
    }
    Fixture& f = Data();
    qx::TKeystream k = f.Header.Keystream;
    for (auto _ : state) {
        qx::XorKeystreamOn(path, k, f.Data.data(), f.Data.size());
        benchmark::DoNotOptimize(f.Data.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(BufferSize));
}
void BM_DecipherBytewise(benchmark::State& state) {
    DecipherOn(state, qx::TKeystreamPath::Bytewise);
}
void BM_DecipherSse2(benchmark::State& state) {
    DecipherOn(state, qx::TKeystreamPath::Sse2);
}
void BM_DecipherAvx2(benchmark::State& state) {
    DecipherOn(state, qx::TKeystreamPath::Avx2);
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

// The file is fed 8192 bytes at a time from a copy standing in for the file read, and the plain data
// is copied out standing in for the write; inPlace: as the delivery thread does it now.
void DecodeFile(benchmark::State& state, bool inPlace) {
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
            std::memcpy(read, f.File.data() + at, n);
            if (inPlace && cipher.DecodeInPlace(read, n)) {
                std::memcpy(f.Copy.data() + out, read, n);
                out += n;
            } else {
                cipher.Decode(read, n);
                while (const std::size_t k = cipher.ReadPlain(plain, sizeof plain)) {
                    std::memcpy(f.Copy.data() + out, plain, k);
                    out += k;
                }
            }
            at += n;
        }
        if (out != BufferSize || cipher.Status() != qx::csLinkPlain) state.SkipWithError("file not decoded");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(BufferSize));
}
void BM_DeliverFile(benchmark::State& state) {
    DecodeFile(state, true);
}
void BM_DeliverFileThroughFifo(benchmark::State& state) {
    DecodeFile(state, false);
}

}  // namespace

BENCHMARK(BM_Decipher)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecipherSse2)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_DecipherBytewise)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeliverFile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DeliverFileThroughFifo)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    if (qx::KeystreamPathAvailable(qx::TKeystreamPath::Avx2)) {  // else there is nothing to measure
        benchmark::RegisterBenchmark("BM_DecipherAvx2", BM_DecipherAvx2)
            ->Unit(benchmark::kMillisecond)
            ->Repetitions(9)
            ->ReportAggregatesOnly(true);
    }
    const auto seconds = qx::bench::RunBenchmarks(argc, argv);
    const auto rate = [](double s) { return static_cast<double>(BufferSize) / s / 1e6; };
    if (!seconds.count("BM_Decipher") || !seconds.count("BM_Memcpy")) return 0;  // filtered out
    const double ours = seconds.at("BM_Decipher"), peer = seconds.at("BM_Memcpy");
    std::printf("\n64 MB (%zu bytes), median per pass; MB/s = 10^6 bytes per second\n", BufferSize);
    std::printf("decipher in place       %9.1f MB/s  (goal >= 400 MB/s: %s; path used: %s)\n", rate(ours),
                rate(ours) >= 400 ? "met" : "NOT MET",
                qx::KeystreamPathAvailable(qx::TKeystreamPath::Avx2) ? "AVX2" : "SSE2");
    std::printf("memcpy                  %9.1f MB/s\n", rate(peer));
    const struct {
        const char* Name;
        const char* Label;
    } others[] = {{"BM_DecipherAvx2", "AVX2 path"},
                  {"BM_DecipherSse2", "SSE2 path"},
                  {"BM_DecipherBytewise", "byte by byte"},
                  {"BM_DeliverFile", "data file, in place"},
                  {"BM_DeliverFileThroughFifo", "data file, via FIFO"}};
    for (const auto& o : others) {
        if (seconds.count(o.Name)) std::printf("%-23s %9.1f MB/s\n", o.Label, rate(seconds.at(o.Name)));
    }
    qx::bench::PrintRatio("decipher 64 MB in place", ours, peer, "memcpy 64 MB");
    for (const auto& o : others) {
        if (seconds.count(o.Name)) qx::bench::PrintRatio(o.Label, seconds.at(o.Name), peer, "memcpy 64 MB");
    }
    return 0;
}
