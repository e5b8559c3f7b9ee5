// Recovery copies against the bare cost of making the same bytes durable
// (write, fsync, fsync of the folder), measured in the same run: single-shot
// and streamed copies of 1, 16 and 256 MiB. Each line gives the time, the
// baseline, their ratio and the memory a save needed beyond what it was handed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "commands/host_context.h"
#include "export/digest.h"
#include "export/export_streams.h"
#include "export/recovery_copy.h"
#include "export/recovery_stream.h"

namespace halvane {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;
// Streamed splits each size into pieces of this many bytes, and the division rounds down, so a
// streamed copy covers whole chunks only.
constexpr std::size_t CHUNK = MAX_CHUNK_BYTES;  // what the bridge sends per append

// An AppHandle backed by a fresh folder under the temp directory, which is removed with all its
// contents on destruction; window() answers null for every name, so the code under test gets no
// window.
class BenchApp final : public AppHandle {
 public:
  BenchApp() {
    // mkdtemp fills in the XXXXXX in place, so it needs this writable buffer; without a folder
    // there is nowhere to save, hence the abort.
    std::string pattern = (std::filesystem::temp_directory_path() / "halvane-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
  }
  ~BenchApp() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& identifier() const override { return identifier_; }
  std::filesystem::path data_dir() const override { return root_ / "data" / identifier_; }
  AppWindow* window(std::string_view) const override { return nullptr; }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::string identifier_ = "com.halvane.desktop";
  std::filesystem::path root_;
};

// A function-local static, so the folder is made on first use, shared by every benchmark and
// removed when the program exits.
BenchApp& app() {
  static BenchApp instance;
  return instance;
}

// Resident-set figures of /proc/self/status, in KiB.
long status_kib(const std::string& field) {
  // Takes the number after "Field:", and stol skips the leading blanks and stops at " kB", so
  // "VmRSS:   12345 kB" gives 12345; a field that is not there gives -1.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes only the exact field name match, not a longer name that starts with it.
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// Lets the peak start again from what is resident now (Linux: "5" resets VmHWM).
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // False when the file cannot be opened or the write fails, and PeakMemory then reports -1 rather
  // than a peak left over from earlier in the process.
  return static_cast<bool>(out.flush());
}

// Measures how far the resident set rose, at its highest, above what was resident at construction,
// in MiB: a start of 200,000 KiB and a VmHWM of 462,144 KiB give 262,144 / 1024 = 256 MiB.
class PeakMemory {
 public:
  // Members start in declaration order, so the peak is reset before VmRSS is read; swapping the
  // two fields would read first and reset after.
  PeakMemory() : resettable_(reset_peak()), start_kib_(status_kib("VmRSS")) {}
  double extra_mib() const {
    return resettable_ ? static_cast<double>(status_kib("VmHWM") - start_kib_) / 1024.0 : -1.0;
  }

 private:
  bool resettable_;
  long start_kib_;
};

// The same size always gives the same bytes, so the baseline and both kinds of save write
// identical content.
Bytes pattern_bytes(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 11));
  return bytes;
}

// write may take fewer bytes than asked, so this loops until all are written, and it aborts on an
// error or a zero-byte write.
void write_fully(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote <= 0) std::abort();
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

void BM_Baseline(benchmark::State& state) {
  // The body is made before PeakMemory starts, so its buffer is not counted as extra memory.
  const Bytes body = pattern_bytes(static_cast<std::size_t>(state.range(0)) * MIB);
  const auto dir = app().root() / "baseline";
  std::filesystem::create_directories(dir);
  PeakMemory peak;
  int n = 0;
  for (auto _ : state) {
    // Each iteration gets a new name, so the O_EXCL create never meets a leftover file.
    const auto path = dir / ("copy-" + std::to_string(n++) + ".json");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    write_fully(fd, body.data(), body.size());
    ::fsync(fd);
    ::close(fd);
    // Syncing the folder makes the new directory entry durable, which is part of the cost a save
    // of a new file pays.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir_fd);
    ::close(dir_fd);
    // Removing the file is left out of the timing.
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.counters["extra_peak_MiB"] = peak.extra_mib();
}

void BM_SingleShot(benchmark::State& state) {
  // The request and its body exist before PeakMemory, so the counter shows only what the save
  // needed beyond the bytes it was handed.
  CommandRequest request{"export_recovery_copy", pattern_bytes(static_cast<std::size_t>(state.range(0)) * MIB), {}};
  request.headers.add("x-filename", "halvane-export-bench.json");
  PeakMemory peak;
  for (auto _ : state) {
    // On failure the error text is shown for this case and the loop stops.
    auto saved = save_recovery_copy(app(), request);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(*saved);
    state.ResumeTiming();
  }
  state.counters["extra_peak_MiB"] = peak.extra_mib();
}

void BM_Streamed(benchmark::State& state) {
  const std::size_t chunks = static_cast<std::size_t>(state.range(0)) * MIB / CHUNK;
  const Bytes chunk = pattern_bytes(CHUNK);
  // Every iteration sends the same chunks, so their digest is computed once, outside the timing.
  Sha256 sender;  // the sender's digest of the whole stream, as the bridge computes it
  for (std::size_t i = 0; i < chunks; ++i) sender.update(chunk);
  const std::string hash = sender.finish_hex();
  // Lives across iterations; each one begins its own stream with a new token.
  ExportStreams streams;
  PeakMemory peak;
  for (auto _ : state) {
    auto token = begin_recovery_stream(app(), streams, "halvane-export-bench.json");
    if (!token) {
      state.SkipWithError(token.error().c_str());
      break;
    }
    for (std::size_t i = 0; i < chunks; ++i) {
      CommandRequest request{"export_recovery_append", chunk, {}};
      request.headers.add("x-token", *token);
      request.headers.add("x-index", std::to_string(i));
      // Chunks go in order with indices 0 to chunks-1; a failed append ends the whole process.
      if (!append_recovery_chunk(streams, request)) std::abort();
    }
    auto saved = finish_recovery_stream(streams, *token, hash);
    if (!saved) {
      state.SkipWithError(saved.error().c_str());
      break;
    }
    state.PauseTiming();
    std::filesystem::remove(*saved);
    state.ResumeTiming();
  }
  state.counters["extra_peak_MiB"] = peak.extra_mib();
}

// Real time counts the waits on fsync that CPU time would miss, and it adds the "/real_time"
// suffix the reporter looks names up by.
BENCHMARK(BM_Baseline)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SingleShot)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Streamed)->Arg(1)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console table as usual, then one line per case against its baseline.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only iteration runs without an error, by full name such as "BM_Streamed/16/real_time",
  // with the time per iteration in ms and -1 when the counter is missing.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      const auto found = run.counters.find("extra_peak_MiB");
      results_[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                        found == run.counters.end() ? -1.0 : found->second.value};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n");  // the table's last line ends in a colour reset without a newline
    // A size without a baseline is skipped, as is a kind that did not run, e.g. when a filter left
    // it out; 30 ms against a 20 ms baseline prints a ratio of 1.50.
    for (const char* size : {"1", "16", "256"}) {
      const auto baseline = results_.find(std::string("BM_Baseline/") + size + "/real_time");
      if (baseline == results_.end()) continue;
      for (const char* kind : {"SingleShot", "Streamed"}) {
        const auto found = results_.find(std::string("BM_") + kind + "/" + size + "/real_time");
        if (found == results_.end()) continue;
        std::printf(
            "export %s %s MiB: %.2f ms, baseline %.2f ms, ratio %.2f, extra peak memory %.2f MiB (baseline %.2f MiB)\n",
            kind, size, found->second.ms, baseline->second.ms, found->second.ms / baseline->second.ms,
            found->second.peak_mib, baseline->second.peak_mib);
      }
    }
  }

 private:
  struct Result {
    double ms;
    double peak_mib;
  };
  std::map<std::string, Result> results_;
};

}  // namespace
}  // namespace halvane

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvane::RatioReporter reporter;
  // Handing over the reporter replaces the default console output, so the ratio lines follow the
  // table.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
