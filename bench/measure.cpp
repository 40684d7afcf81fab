// measure.cpp - runs one command and reports its time, processor time, peak memory, threads and the machine's other load
//
// Usage: measure --report FILE [--ours PID,...] -- COMMAND [ARG]...   (measure --help says more)
// bench/compare runs every timed command through it. The command's own
// figures come from wait4(), so the sampling below costs it nothing on its
// processor time; the threads are sampled from /proc every millisecond, each
// thread's time on a processor from its schedstat (nanoseconds).
#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kUsage =
    "Usage: measure --report FILE [--ours PID,...] -- COMMAND [ARG]...\n"
    "\n"
    "Runs COMMAND (its standard streams are this program's) and, once it has\n"
    "ended, writes one line to FILE:\n"
    "  wall S cpu S maxrss KB threads N working N others CORES\n"
    "wall: seconds from the start to the end; cpu: the command's user and\n"
    "system time, its children included; maxrss: its peak resident set;\n"
    "threads: how many threads it ran; working: how many of them were on a\n"
    "processor for at least a quarter of the mean thread's time; others: the\n"
    "processors kept busy meanwhile by everything else on the machine (from\n"
    "/proc/stat, less the time of the command, of this program and of the\n"
    "PIDs given with --ours: the benchmark's own load), in cores.\n"
    "Exit status: the command's, 128 + N when it was ended by signal N, 127\n"
    "when it could not be started.\n"
    "\n"
    "  --report FILE   where the line goes (it is replaced)\n"
    "  --ours PID,...  processes whose time is not the machine's other load\n"
    "  -h, --help      show this help and exit\n";

// Working: on a processor for at least 1/kWorkingShare of the mean thread's
// time. Measured against the work rather than the wall time, which a loaded
// machine stretches: fifteen threads sharing the work all count, one thread
// doing it beside idle ones counts alone.
constexpr int kWorkingShare = 4;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; }

// The busy time of every processor so far, in seconds (/proc/stat's first
// line: user, nice, system, idle, iowait, irq, softirq, steal, in ticks).
double MachineBusy() {
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  FILE* stat = std::fopen("/proc/stat", "re");
  if (stat == nullptr) return 0;
  const int got = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                              &iowait, &irq, &softirq, &steal);
  std::fclose(stat);
  if (got != 8) return 0;
  return static_cast<double>(user + nice + system + irq + softirq + steal) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time of a process so far, in seconds (fields 14 and 15 of
// /proc/PID/stat, after the name in parentheses); 0 once it is gone.
double ProcessTime(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* stat = std::fopen(path, "re");
  if (stat == nullptr) return 0;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  const char* after = read ? std::strrchr(line, ')') : nullptr;
  if (after == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(after + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The processor time of the PIDs given and of this program's own sampling.
double OursTime(const std::vector<long>& ours) {
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  double sum = Seconds(self.ru_utime) + Seconds(self.ru_stime);
  for (const long pid : ours) sum += ProcessTime(pid);
  return sum;
}

// Every thread of pid seen so far, with its longest time on a processor
// (nanoseconds); sampled until stop is set.
void SampleThreads(pid_t pid, const std::atomic<bool>& stop, std::map<long, unsigned long long>& ran) {
  char folder[64];
  std::snprintf(folder, sizeof folder, "/proc/%d/task", static_cast<int>(pid));
  while (!stop.load(std::memory_order_relaxed)) {
    if (DIR* tasks = ::opendir(folder)) {
      while (const dirent* task = ::readdir(tasks)) {
        if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
        const std::string path = std::string(folder) + "/" + task->d_name + "/schedstat";
        unsigned long long on_cpu = 0;
        if (FILE* stat = std::fopen(path.c_str(), "re")) {
          if (std::fscanf(stat, "%llu", &on_cpu) != 1) on_cpu = 0;
          std::fclose(stat);
        }
        unsigned long long& most = ran[std::strtol(task->d_name, nullptr, 10)];
        if (on_cpu > most) most = on_cpu;
      }
      ::closedir(tasks);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool ParsePids(const char* text, std::vector<long>& pids) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != '\0';) {
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || pid <= 0 || (*end != ',' && *end != '\0')) return false;
    pids.push_back(pid);
    p = *end == ',' ? end + 1 : end;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string report;
  std::vector<long> ours;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else if (arg == "--ours" && i + 1 < argc && ParsePids(argv[i + 1], ours)) {
      ++i;
    } else {
      std::fprintf(stderr, "measure: unexpected '%s'; see 'measure --help'\n", arg.c_str());
      return 2;
    }
  }
  if (report.empty() || i >= argc) {
    std::fprintf(stderr, "measure: %s; see 'measure --help'\n", report.empty() ? "no --report FILE" : "no COMMAND");
    return 2;
  }

  const double busy_before = MachineBusy(), ours_before = OursTime(ours);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (const int error = ::posix_spawnp(&child, argv[i], nullptr, nullptr, argv + i, environ); error != 0) {
    std::fprintf(stderr, "measure: %s: %s\n", argv[i], std::strerror(error));
    return 127;
  }
  std::atomic<bool> stop{false};
  std::map<long, unsigned long long> ran;
  std::thread sampler(SampleThreads, child, std::cref(stop), std::ref(ran));
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double busy = MachineBusy() - busy_before, ours_time = OursTime(ours) - ours_before;
  stop = true;
  sampler.join();

  const double cpu = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
  unsigned long long sampled = 0;
  for (const auto& [tid, ns] : ran) sampled += ns;
  int working = 0;
  for (const auto& [tid, ns] : ran) working += ns > 0 && ns * kWorkingShare * ran.size() >= sampled;
  double others = wall > 0 ? (busy - cpu - ours_time) / wall : 0;
  if (others < 0) others = 0;
  FILE* out = std::fopen(report.c_str(), "we");
  if (out == nullptr || std::fprintf(out, "wall %.6f cpu %.6f maxrss %ld threads %zu working %d others %.2f\n", wall, cpu,
                                     usage.ru_maxrss, ran.size(), working, others) < 0 ||
      std::fclose(out) != 0) {
    std::fprintf(stderr, "measure: %s: %s\n", report.c_str(), std::strerror(errno));
    return 1;
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
