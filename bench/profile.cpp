// profile.cpp - in-process profile of the engine: speed and pumps of each stage
//
// Usage: profile [--rounds N] [--threads N] [--kernels [KERNEL]] [--walks N] FILE
// (profile --help says more)
// Packs FILE stage by stage (count, sort and tree, codes, encode with its
// flushes, decode) and prints each stage's time (median of N rounds), its
// speed over the input size, and the pumps it accounted; then the CPU cost
// of packing an empty and a one-byte file. The archive and the unpacked file
// are written to a temporary folder. With --kernels, the codec's loops
// alone instead, memory to memory on one thread: the byte count, the block
// hash, the packer, and each decoding kernel. A program, not a test:
// nothing here is asserted about time.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench/program.h"
#include "engine/archive/files.h"
#include "engine/archive/format.h"
#include "engine/archive/naming.h"
#include "engine/archive/pack.h"
#include "engine/huffman/cells.h"
#include "engine/huffman/codes.h"
#include "engine/huffman/bitpack.h"
#include "engine/huffman/decode_table.h"
#include "engine/huffman/histogram.h"
#include "engine/huffman/split_decode.h"
#include "engine/passes/chunk_hash.h"
#include "engine/passes/count.h"
#include "engine/passes/decode.h"
#include "engine/passes/encode.h"
#include "engine/huffman/tree.h"
#include "engine/parallel/workers.h"
#include "platform/file.h"
#include "platform/toolkit.h"

namespace {

// Counts dispatches and keeps messages, so a failure shows in the output.
class ProfileToolkit : public platform::Toolkit {
 public:
  void DispatchEvents() override { ++dispatches; }
  void ShowMessage(std::string_view text) override {
    std::fprintf(stderr, "message: %.*s\n", static_cast<int>(text.size()), text.data());
    ++messages;
  }
  void Terminate() override {}
  std::uint64_t dispatches = 0;
  int messages = 0;
};

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double CpuNow() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct stage {
  explicit stage(const char* n) : name(n) {}
  const char* name;
  std::vector<double> seconds;
  std::uint64_t pumps = 0;
};

// Times body, recording seconds and the pumps it accounted.
void Measure(stage& s, const std::function<void()>& body) {
  const std::uint64_t before = Application.PumpCount();
  const double t0 = Now();
  body();
  s.seconds.push_back(Now() - t0);
  s.pumps = Application.PumpCount() - before;
}

std::int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

void CopyFile(const std::string& from, const std::string& to) {
  std::FILE* in = std::fopen(from.c_str(), "rb");
  std::FILE* out = std::fopen(to.c_str(), "wb");
  if (in == nullptr || out == nullptr) {
    std::fprintf(stderr, "cannot copy %s to %s\n", from.c_str(), to.c_str());
    std::exit(1);
  }
  std::vector<char> buffer(1 << 20);
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) std::fwrite(buffer.data(), 1, got, out);
  std::fclose(in);
  std::fclose(out);
}

// CPU milliseconds of PackFile on a file of the given content, median of
// many runs.
double FixedCostMs(const std::string& folder, const std::string& content) {
  const std::string path = folder + "/fixed.bin";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(content.data(), 1, content.size(), f);
  std::fclose(f);
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    const double t0 = CpuNow();
    PackFile(path);
    ms.push_back((CpuNow() - t0) * 1e3);
  }
  return Median(ms);
}

// The codec's loops on the bytes of path, memory to memory, one thread, in
// the file layer's blocks as the passes hand them over: each loop's median
// time over rounds. kernel names one decoding kernel to run alone (for an
// instruction profile), else all of them run; walks is the window kernel's
// (0: its own choice). False when a decode differs from the input.
bool ProfileKernels(const std::string& path, int rounds, const std::string& kernel, std::size_t walks) {
  std::vector<std::uint8_t> data;
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::vector<std::uint8_t> buffer(1 << 20);
    std::size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) data.insert(data.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    std::fclose(f);
  }
  constexpr auto kBlock = static_cast<std::size_t>(platform::kBlockSize);
  const std::size_t n = data.size();
  // The tree and the codes as packing makes them.
  cur_file.name = path;
  ResetCells();
  if (!CountFrequencies(cur_file.name)) return false;
  SortCells(cur_file.cells, cur_file.last);
  FindLastUsed();
  BuildTree(cur_file.root, cur_file.cells, cur_file.last);
  AssignCodes();
  code_table codes;
  for (int k = 0; k <= cur_file.last; ++k) codes.text[cur_file.cells[k]->symbol] = cur_file.cells[k]->code;

  std::vector<stage> stages;
  stages.reserve(16);
  const bool all = kernel.empty();
  // The loop named key: rounds times when it is profiled, else once.
  const auto run = [&](const char* name, const std::string& key, const std::function<void()>& body) {
    stages.emplace_back(name);
    const int times = all || kernel == key ? rounds : 1;
    for (int round = 0; round < times; ++round) Measure(stages.back(), body);
  };
  std::uint64_t sink = 0;
  if (all || kernel == "count") {
    run("count (byte_histogram)", "count", [&] {
      byte_histogram h;
      for (std::size_t at = 0; at < n; at += kBlock) h.Add(data.data() + at, std::min(kBlock, n - at));
      sink += h.Count(' ');
    });
  }
  if (all || kernel == "hash") {
    run("hash (chunk_hash_share)", "hash", [&] {
      ordered_hash whole(n);
      chunk_hash_share share;
      share.Reserve(static_cast<std::size_t>(kChunkSize));
      for (std::size_t from = 0; from < n; from += static_cast<std::size_t>(kChunkSize)) {
        const std::size_t to = std::min(n, from + static_cast<std::size_t>(kChunkSize));
        share.Start(to - from);
        for (std::size_t at = from; at < to; at += kBlock) share.Add(data.data() + at, std::min(kBlock, to - at));
        whole.Join(share);
      }
      sink += whole.Value();
    });
  }
  const BitPacker packer(codes, true);
  std::vector<std::uint8_t> payload(packer.MaxBytes(n) + 8);
  std::size_t payload_size = 0;
  // Every decoder needs the payload: packed once at least.
  run("pack (BitPacker::Pack)", "pack", [&] {
    bit_cursor c;
    c.out = payload.data();
    for (std::size_t at = 0; at < n; at += kBlock) packer.Pack(data.data() + at, std::min(kBlock, n - at), c);
    payload_size = static_cast<std::size_t>((BitPacker::EndBits(payload.data(), c) + 7) / 8);
  });
  if (!all && kernel != "pack") stages.pop_back();
  bool same = true;
  // The values go to one chunk's room, used again for every chunk, as the
  // decode pass's buffers are: the first round checks them against the
  // input, the others only decode.
  constexpr std::size_t kChunk = 16 * kBlock;
  std::vector<std::uint8_t> out;
  const auto decode = [&](const char* name, const char* key, decode_kernel chosen, bool single) {
    const DecodeTable table(cur_file.root, chosen);
    out.assign(SplitDecoder::SpanRoom(table.max_yield(), kChunk), 0);
    std::size_t produced = 0;
    bool check = true;
    bool differs = false;
    std::array<std::int64_t, 256> counts{};
    run(name, key, [&] {
      std::vector<std::uint32_t> uses(table.counters(), 0);
      SplitDecoder split(kBlock, walks == 0 ? SplitDecoder::kWindowWalks : walks);
      const decode_tables t(table);
      std::size_t position = 0;
      produced = 0;
      for (std::size_t chunk = 0; chunk < payload_size; chunk += kChunk) {
        // The single walk a block at a time; the split decoder over the
        // whole chunk, its values left in spans, as the decode pass on one
        // thread has them.
        SplitDecoder::span spans[SplitDecoder::kMostWindowWalks];
        std::size_t span_count = 0;
        const std::size_t chunk_length = std::min(kChunk, payload_size - chunk);
        if (single) {
          std::size_t in_chunk = 0;
          for (std::size_t at = chunk; at < chunk + chunk_length; at += kBlock) {
            const std::size_t length = std::min(kBlock, payload_size - at);
            std::uint8_t* const to = out.data() + in_chunk;
            in_chunk += table.count_in_word()
                            ? DecodeBytes<true>(t, payload.data() + at, length, &position, to, uses.data())
                            : DecodeBytes<false>(t, payload.data() + at, length, &position, to, uses.data());
          }
          spans[span_count++] = {out.data(), in_chunk};
        } else {
          span_count = table.count_in_word() ? split.DecodeSpans<true>(table, payload.data() + chunk, chunk_length,
                                                                        &position, out.data(), uses.data(), spans)
                                             : split.DecodeSpans<false>(table, payload.data() + chunk, chunk_length,
                                                                         &position, out.data(), uses.data(), spans);
        }
        for (std::size_t k = 0; k < span_count; ++k) {
          // The fill bits may yield a few values past the input.
          if (check) {
            const std::size_t compared = std::min(spans[k].length, n - std::min(n, produced));
            differs = differs || !std::equal(spans[k].data, spans[k].data + compared,
                                             data.begin() + static_cast<std::ptrdiff_t>(produced));
          }
          produced += spans[k].length;
        }
      }
      counts = {};
      table.AddCounts(uses.data(), counts);
      check = false;
    });
    std::array<std::int64_t, 256> expected{};
    for (const std::uint8_t b : data) ++expected[b];
    // The fill bits' values are counted too: at most 7 of them.
    std::int64_t surplus = 0;
    for (std::size_t v = 0; v < 256; ++v) surplus += counts[v] - expected[v];
    if (produced < n || differs || surplus < 0 || surplus > 7) {
      std::fprintf(stderr, "profile: %s decoded otherwise than the input\n", name);
      same = false;
    }
  };
  if (all || kernel == "single") decode("decode, single walk (nodes)", "single", decode_kernel::nodes, true);
  if (all || kernel == "nodes") decode("decode, split (nodes)", "nodes", decode_kernel::nodes, false);
  if (all || kernel == "windows") decode("decode, split (windows)", "windows", decode_kernel::windows, false);
  if (all || kernel == "automatic") decode("decode, split (chosen)", "automatic", decode_kernel::automatic, false);
  FreeTree(cur_file.root);
  ResetCells();

  const double mb = static_cast<double>(n) / 1e6;
  std::printf("kernels on %s: %zu bytes, payload %zu bytes, median of %d rounds, one thread\n", path.c_str(), n,
              payload_size, rounds);
  std::printf("%-32s %10s %10s\n", "loop", "ms", "MB/s");
  for (const stage& s : stages) {
    const double sec = Median(s.seconds);
    std::printf("%-32s %10.2f %10.1f\n", s.name, sec * 1e3, sec > 0 ? mb / sec : 0.0);
  }
  if (sink == 1) std::printf("\n");
  return same;
}

constexpr const char* kUsage =
    "Usage: profile [--rounds N] [--threads N] [--kernels [KERNEL]] [--walks N] FILE\n"
    "\n"
    "Packs a copy of FILE stage by stage and unpacks it, in a temporary folder\n"
    "(in $TMPDIR, else /tmp), and prints each stage's time (median of N rounds,\n"
    "default 5), its speed and the pumps it accounted; then the CPU cost of\n"
    "packing an empty and a one-byte file.\n"
    "\n"
    "  --rounds N    rounds of every stage (at least 1)\n"
    "  --threads N   engine threads (0, the default: every core)\n"
    "  --kernels [KERNEL]  the codec's loops alone, memory to memory, one\n"
    "                thread: count, hash, pack, and decode by the single walk\n"
    "                and by each kernel; KERNEL (count, hash, pack, single,\n"
    "                nodes, windows or automatic) runs that one alone\n"
    "  --walks N     with --kernels, the window kernel's walks (2, 4, 6 or 8)\n"
    "  -h, --help    show this help and exit\n";

bench::command_line ReadCommandLine(int argc, char** argv, int& rounds, std::string& input, bool& kernels,
                                    std::string& kernel, int& walks) {
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return {false, 0};
    }
    if (arg == "--kernels") {
      kernels = true;
      for (const char* name : {"count", "hash", "pack", "single", "nodes", "windows", "automatic"}) {
        if (i + 1 < argc && argv[i + 1] == std::string(name)) kernel = argv[++i];
      }
      continue;
    }
    if (arg == "--rounds" || arg == "--threads" || arg == "--walks") {
      int value = 0;
      if (!bench::ParseCount(argv[++i], value) || (arg == "--rounds" && value < 1)) {
        std::fprintf(stderr, "profile: %s needs a number%s; see 'profile --help'\n", arg.c_str(),
                     arg == "--rounds" ? " of 1 or more" : "");
        return {false, 2};
      }
      (arg == "--rounds" ? rounds : arg == "--threads" ? threads : walks) = value;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "profile: unknown option '%s'; see 'profile --help'\n", arg.c_str());
      return {false, 2};
    } else if (!input.empty()) {
      std::fprintf(stderr, "profile: one FILE only; see 'profile --help'\n");
      return {false, 2};
    } else {
      input = arg;
    }
  }
  if (input.empty()) {
    std::fprintf(stderr, "profile: no FILE given; see 'profile --help'\n");
    return {false, 2};
  }
  // The input is only read: the engine works on a copy.
  if (!bench::CheckInput("profile", input, O_RDONLY)) return {false, 1};
  engine::SetThreadCount(threads);
  return {true, 0};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::string input;
  bool kernels = false;
  std::string kernel;
  int walks = 0;
  if (const bench::command_line line = ReadCommandLine(argc, argv, rounds, input, kernels, kernel, walks); !line.run) {
    return line.status;
  }
  const std::int64_t size = FileSize(input);

  // The temporary folder's file system sets the speed of the writes:
  // TMPDIR chooses it.
  const char* tmp = std::getenv("TMPDIR");
  std::string folder_template = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/hfn-profile-XXXXXX";
  if (::mkdtemp(folder_template.data()) == nullptr) {
    std::fprintf(stderr, "profile: %s: %s\n", folder_template.c_str(), std::strerror(errno));
    return 1;
  }
  const std::string folder = folder_template;
  const std::string source = folder + "/input.bin";
  CopyFile(input, source);

  ProfileToolkit toolkit;
  Application.SetToolkit(&toolkit);
  if (kernels) {
    const bool same = ProfileKernels(source, rounds, kernel, static_cast<std::size_t>(walks));
    Application.SetToolkit(nullptr);
    std::system(("rm -rf '" + folder + "'").c_str());
    return same && toolkit.messages == 0 ? 0 : 1;
  }

  stage count{"count"}, tree{"sort + tree"}, codes{"codes"}, encode_only{"encode, output discarded"},
      encode{"encode + writes"},
      decode{"decode"}, read{"read only (4 KiB blocks)"}, write{"write only (4 KiB blocks)"},
      read_big{"read only (128 KiB blocks)"}, write_big{"write only (128 KiB blocks)"};
  std::string archive;
  std::int64_t archive_size = 0;
  std::uint64_t fallbacks = 0;  // chunks of the last decode decoded again from the true walk
  for (int round = 0; round < rounds; ++round) {
    // Pack, stage by stage, as PackFile and MakeArchive run them.
    cur_file.name = source;
    ResetCells();
    Measure(count, [&] {
      if (!CountFrequencies(cur_file.name)) std::exit(1);
    });
    Measure(tree, [&] {
      SortCells(cur_file.cells, cur_file.last);
      FindLastUsed();
      BuildTree(cur_file.root, cur_file.cells, cur_file.last);
    });
    Measure(codes, [&] { AssignCodes(); });
    // The second pass without the archive's writes: encoding and reading.
    Measure(encode_only, [&] {
      code_table table;
      for (int k = 0; k <= cur_file.last; ++k) table.text[cur_file.cells[k]->symbol] = cur_file.cells[k]->code;
      platform::File in, sink;
      in.Bind(source);
      in.OpenRead();
      sink.OpenDiscard();
      EncodePayload(table, in, cur_file.size, sink);
      in.Close();
    });
    // Outputs are removed first: cutting an old file down costs the kernel
    // time that is no part of packing.
    archive = ArchiveName(cur_file);
    ::unlink(archive.c_str());
    Measure(encode, [&] { WriteArchive(); });
    FreeTree(cur_file.root);
    ResetCells();
    archive_size = FileSize(archive);

    // Unpack: the header and tree as ReadArchive makes them, then the timed
    // payload.
    in_file.Bind(archive);
    ::unlink((folder + "/unpacked.bin").c_str());
    out_file.Bind(folder + "/unpacked.bin");
    in_file.OpenRead();
    out_file.Create();
    ReadHeader();
    BuildTree(cur_file.root, cur_file.cells, cur_file.last);
    std::int32_t written = 0;
    const std::uint64_t fallbacks_before = DecodeFallbackCount();
    Measure(decode, [&] { written = DecodePayload(in_file, out_file); });
    fallbacks = DecodeFallbackCount() - fallbacks_before;
    FreeTree(cur_file.root);
    ResetCells();
    in_file.Close();
    out_file.Close();
    if (written != size) {
      std::fprintf(stderr, "profile: decoded %d of %lld bytes\n", written, static_cast<long long>(size));
      return 1;
    }

    // The file layer alone, in the engine's block size and in the larger
    // blocks other tools use, for scale.
    for (const std::int64_t block : {std::int64_t{4096}, std::int64_t{128 * 1024}}) {
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(block));
      Measure(block == 4096 ? read : read_big, [&] {
        platform::File file;
        file.Bind(source);
        file.OpenRead();
        for (std::int64_t at = 0; at < size; at += block) {
          file.Read(buffer.data(), static_cast<std::int32_t>(std::min<std::int64_t>(block, size - at)));
        }
        file.Close();
      });
      ::unlink((folder + "/written.bin").c_str());
      Measure(block == 4096 ? write : write_big, [&] {
        platform::File file;
        file.Bind(folder + "/written.bin");
        file.Create();
        for (std::int64_t at = 0; at < size; at += block) {
          file.Write(buffer.data(), static_cast<std::int32_t>(std::min<std::int64_t>(block, size - at)));
        }
        file.Close();
      });
    }
    ::unlink((folder + "/written.bin").c_str());
  }

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("profile of %s: %lld bytes, archive %lld bytes (%.1f%%), median of %d rounds, %d threads\n",
              input.c_str(), static_cast<long long>(size), static_cast<long long>(archive_size),
              size > 0 ? 100.0 * static_cast<double>(archive_size) / static_cast<double>(size) : 0.0,
              rounds, engine::ThreadCount());
  std::printf("%-28s %10s %10s %16s %14s\n", "stage", "ms", "MB/s", "pumps", "pumps/byte");
  double pack_total = 0;
  for (stage* s : {&count, &tree, &codes, &encode_only, &encode, &decode, &read, &write, &read_big, &write_big}) {
    const double sec = Median(s->seconds);
    if (s == &count || s == &tree || s == &codes || s == &encode) pack_total += sec;
    std::printf("%-28s %10.2f %10.1f %16llu %14.3f\n", s->name, sec * 1e3, sec > 0 ? mb / sec : 0.0,
                static_cast<unsigned long long>(s->pumps),
                size > 0 ? static_cast<double>(s->pumps) / static_cast<double>(size) : 0.0);
  }
  std::printf("%-28s %10.2f %10.1f\n", "pack (sum of its stages)", pack_total * 1e3, mb / pack_total);
  std::printf("%-28s %10.2f %10.1f   (%llu chunks decoded again)\n", "unpack (decode)",
              Median(decode.seconds) * 1e3, mb / Median(decode.seconds), static_cast<unsigned long long>(fallbacks));

  const double empty_ms = FixedCostMs(folder, "");
  const double one_ms = FixedCostMs(folder, std::string(1, 'x'));
  std::printf("fixed cost, CPU ms per PackFile: empty file %.3f, one-byte file %.3f\n", empty_ms, one_ms);
  if (toolkit.messages != 0) std::printf("messages shown: %d\n", toolkit.messages);

  Application.SetToolkit(nullptr);
  std::system(("rm -rf '" + folder + "'").c_str());
  return toolkit.messages == 0 ? 0 : 1;
}
