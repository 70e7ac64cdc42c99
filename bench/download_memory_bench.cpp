// Peak resident memory of tarnwick while it downloads one large file from a
// loopback server: the bytes go to disk as they arrive, so the peak should
// not grow with the file's size.
//
//   download_memory_bench [MiB] [path to tarnwick]
//
// Defaults: 1024 MiB, the tarnwick built beside this benchmark. Run it
// against a release build for the figure the README gives.
#include "child_process.hpp"
#include "rpc.hpp"
#include "streamed_download.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using veltrane::Json;
using namespace veltrane::test;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const std::string program = argc > 2 ? argv[2] : std::string(VELTRANE_BIN_DIR) + "/tarnwick";
    const std::uint64_t size = mib << 20;

    TempDir dir("download-bench");
    StreamedDownload server(size);
    ChildProcess p({.path = program,
                    .env = {{"GOOGLE_DRIVE_API_BASE", server.base_url()},
                            {"GOOGLE_DRIVE_ACCESS_TOKEN", "bench"},
                            {"GOOGLE_TOKEN_FILE", dir / "tokens.json"}},
                    .cwd = dir.path()});
    p.request(rpc(0, "ping", no_params));
    const auto before = peak_resident_bytes(p.pid());
    const auto start = std::chrono::steady_clock::now();
    const Json reply = p.request(
        rpc(1, "tools/call", {{"name", "gdrive_download_file"}, {"arguments", {{"file_id", "big"}, {"destination", "big.bin"}}}}),
        600s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto peak = peak_resident_bytes(p.pid());
    const std::string text = reply["result"]["content"][0]["text"];
    const bool exact = holds_generated(dir / "big.bin", size);
    std::filesystem::remove(dir / "big.bin");

    std::printf("download of %llu MiB: %s, %s\n", static_cast<unsigned long long>(mib), text.c_str(),
                exact ? "byte-exact" : "CONTENT DIFFERS");
    std::printf("peak resident memory: %.1f MB before, %.1f MB after the download (%.1f s, %.0f MB/s)\n",
                before / 1e6, peak / 1e6, seconds, size / 1e6 / seconds);
    return exact && peak < 50'000'000 ? 0 : 1;
}
