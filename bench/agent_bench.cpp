// The real agent, measured from outside.
//
// Starts the reference broker and the agent program (this build's), pairs
// them, registers the benchmark tree (bench_tree.h) as a drive mounted at
// /Volumes/Bench and drives everything over HTTP, reading the agent's and
// the broker's memory from /proc/<pid>/status (VmRSS; VmHWM reset before
// each phase through /proc/<pid>/clear_refs). Phases:
//
//   start        resident memory at rest after start and pairing
//   first scan   POST /api/drives (the first scan and its publish), after one
//                walk of the tree by find(1) so its metadata is cached
//   unchanged    POST /api/drives/<slug>/scan with nothing changed
//   changed      the same after one file was added
//   N scans      --scans changed scans in a row, memory at rest after each
//   idle         resident memory --idle seconds after the last scan
//   rounds       --rounds times: a changed scan, an unchanged scan and
//                catalog_bench, each once the machine is quiet; the
//                unchanged/changed and agent/catalog_bench ratios are taken
//                within each round and their medians reported
//   backup       GET .../backup streamed to a file, then POST /api/drives/import
//   catalog_bench  the in-process scan of the same tree, for the ratio
//   drives       --drives tiny drives more, then GET /api/drives timed
//                (--listings times; median, min and max)
//   health       GET /healthz on a new connection each, p50 and p99 of
//                --health-requests: idle, beside 500 idle open connections
//                (keep-alive clients between requests), and beside 200
//                peers sending their headers a line per second plus 260
//                sending a cache-sync body a byte every 3 s (and 20
//                signed-in GET /api/session beside the last)
//
//   agent_bench --files 1000000 [--dir /tmp/lumora-bench] [--work DIR] [--scans 10] [--idle 60]
//               [--drives 500] [--listings 7] [--rounds 3] [--no-backup] [--no-catalog-bench]
//               [--health-requests 200] [--programs BUILD_DIR]
//
// --work is where the agent's state, the broker's database and both logs
// go (DIR/agent-bench by default; two runs at once need two). --programs takes the agent and the broker from another build tree (to
// measure an older version with the same benchmark).
// Needs root: it runs itself in private mount and network namespaces
// (unshare), so the volumes and the agent's fixed port stay its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/process.h"
#include "bench/bench_tree.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* kPassword = "bench-password-0123456789";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A value of /proc/<pid>/status in MiB; -1 when absent.
double status_mib(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::atof(line.c_str() + prefix.size()) / 1024.0;
  }
  return -1;
}
double rss(pid_t pid) { return status_mib(pid, "VmRSS"); }
// CPU seconds (user + system) of a process so far: on a shared, busy
// machine a steadier measure of work than wall time.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::atof(f.c_str());
    if (i == 15) stime = std::atof(f.c_str());
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
double hwm(pid_t pid) { return status_mib(pid, "VmHWM"); }
void reset_hwm(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

void die(const std::string& what) {
  std::fprintf(stderr, "agent_bench: %s\n", what.c_str());
  std::exit(1);
}

pid_t spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
            const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// Standard output of a program run to its end (an hour at the most).
std::string run_output(const std::vector<std::string>& argv) {
  std::optional<lumora::CommandResult> r = lumora::run_command(argv, std::chrono::hours(1));
  return r ? r->out : std::string();
}

httplib::Client agent_client() {
  httplib::Client c("127.0.0.1", 8787);
  c.set_basic_auth("admin", kPassword);
  c.set_read_timeout(3600, 0);
  c.set_write_timeout(3600, 0);
  return c;
}

bool wait_for(const std::function<bool()>& ready, double seconds) {
  const auto start = Clock::now();
  while (since(start) < seconds) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Phase {
  double seconds = 0;
  double agent_cpu = 0;
  double broker_cpu = 0;
  double agent_peak = 0;
  double broker_peak = 0;
  double agent_after = 0;
};

// Runs `work` with the high-water marks of both processes reset first.
Phase measure(pid_t agent, pid_t broker, const std::function<void()>& work) {
  reset_hwm(agent);
  reset_hwm(broker);
  const double agent_cpu = cpu_seconds(agent), broker_cpu = cpu_seconds(broker);
  const auto start = Clock::now();
  work();
  Phase p;
  p.seconds = since(start);
  p.agent_cpu = cpu_seconds(agent) - agent_cpu;
  p.broker_cpu = cpu_seconds(broker) - broker_cpu;
  p.agent_peak = hwm(agent);
  p.broker_peak = hwm(broker);
  p.agent_after = rss(agent);
  return p;
}

void print_phase(const char* name, const Phase& p) {
  std::printf("%-22s %8.3f s (cpu agent %.2f s, broker %.2f s)   agent peak %7.1f MiB, after %7.1f MiB"
              "   broker peak %7.1f MiB\n",
              name, p.seconds, p.agent_cpu, p.broker_cpu, p.agent_peak, p.agent_after, p.broker_peak);
  std::fflush(stdout);
}

void expect_ok(const httplib::Result& r, const char* what) {
  if (!r) die(std::string(what) + ": no answer (error " + std::to_string(static_cast<int>(r.error())) + ")");
  if (r->status != 200)
    die(std::string(what) + ": HTTP " + std::to_string(r->status) + " " + r->body.substr(0, 300));
}

void scan(const std::string& slug, const char* what) {
  auto c = agent_client();
  expect_ok(c.Post("/api/drives/" + slug + "/scan", "", "application/json"), what);
}

void mount_or_die(const std::string& source, const std::string& target, const char* type,
                  unsigned long flags, const char* data) {
  fs::create_directories(target);
  if (::mount(source.c_str(), target.c_str(), type, flags, data) != 0)
    die("mount " + target + ": " + std::strerror(errno));
}

// A scan of the agent's own benchmark (the in-process scan), parsed from its
// report: "scan total", "find" and "peak RSS".
struct InProcess {
  double scan = -1, scan_cpu = -1, find = -1, peak = -1;
};
InProcess run_catalog_bench(const std::string& program, const std::string& base, long files,
                            bool with_find = true) {
  InProcess r;
  std::vector<std::string> args = {program, "--files", std::to_string(files), "--dir", base};
  if (!with_find) args.push_back("--no-find");
  const std::string out = run_output(args);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("scan total", 0) == 0)
      std::sscanf(line.c_str(), "scan total %lf s cpu %lf", &r.scan, &r.scan_cpu);
    if (line.rfind("find ", 0) == 0) r.find = std::atof(line.c_str() + 4);
    if (line.rfind("peak RSS", 0) == 0) r.peak = std::atof(line.c_str() + 8);
  }
  return r;
}

// Waits until neither process has used a fiftieth of a second of processor
// time in the last second (the agent's indexer finishing a catalog, say),
// then writes out what the kernel still holds to write (the index of a
// million-file catalog is hundreds of megabytes), so what is measured next
// does not share the machine with either.
void wait_until_quiet(pid_t agent, pid_t broker) {
  const auto start = Clock::now();
  double last = cpu_seconds(agent) + cpu_seconds(broker);
  while (since(start) < 300) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double now = cpu_seconds(agent) + cpu_seconds(broker);
    if (now - last < 0.02) {
      ::sync();
      return;
    }
    last = now;
  }
  die("the agent and the broker were still busy after 300 s");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// A connection to the agent; -1 when it cannot be made.
int connect_agent_socket() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8787);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void send_text(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// One GET of `path` on a new connection (with the admin's credentials
// when `signed_in`): seconds until the whole answer, or -1 without one.
double timed_get(const char* path, bool signed_in) {
  const auto start = Clock::now();
  int fd = connect_agent_socket();
  if (fd < 0) return -1;
  // "admin:" + kPassword in Base64.
  const std::string auth = signed_in ? "Authorization: Basic YWRtaW46YmVuY2gtcGFzc3dvcmQtMDEyMzQ1Njc4OQ==\r\n" : "";
  send_text(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n" + auth +
                    "Connection: close\r\n\r\n");
  std::string answer;
  char buf[4096];
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0 ? since(start) : -1;
}

void print_health(const char* beside, int requests, const char* path = "/healthz", bool signed_in = false) {
  std::vector<double> times;
  int failed = 0;
  for (int i = 0; i < requests; ++i) {
    double t = timed_get(path, signed_in);
    if (t < 0) ++failed;
    else times.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::sort(times.begin(), times.end());
  if (times.empty()) {
    std::printf("GET %s %-40s no answer at all\n", path, beside);
    return;
  }
  std::printf("GET %s %-40s p50 %6.2f ms, p99 %6.2f ms, max %6.2f ms, %d of %d unanswered\n", path, beside,
              times[times.size() / 2] * 1e3, times[std::min(times.size() - 1, times.size() * 99 / 100)] * 1e3,
              times.back() * 1e3, failed, requests);
  std::fflush(stdout);
}

// The health phase (see the header).
void health_phase(int requests) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  print_health("idle", requests);
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    int fd = connect_agent_socket();
    if (fd >= 0) idle.push_back(fd);
  }
  print_health("beside 500 idle connections", requests);
  for (int fd : idle) ::close(fd);

  std::vector<int> heads, bodies;
  for (int i = 0; i < 200; ++i) {
    int fd = connect_agent_socket();
    if (fd < 0) continue;
    send_text(fd, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n");
    heads.push_back(fd);
  }
  for (int i = 0; i < 260; ++i) {
    int fd = connect_agent_socket();
    if (fd < 0) continue;
    send_text(fd, "POST /api/mounted-volumes/cache-sync HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n"
                  "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{");
    bodies.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    for (int tick = 0; !done.load(); ++tick) {
      for (int fd : heads) send_text(fd, "X-Slow: 1\r\n");
      if (tick % 3 == 0) {
        for (int fd : bodies) send_text(fd, " ");
      }
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  print_health("beside 200 slow heads and 260 slow bodies", requests);
  // A signed-in request needs a handler beside them.
  print_health("beside 200 slow heads and 260 slow bodies", 20, "/api/session", true);
  done.store(true);
  trickle.join();
  for (int fd : heads) ::close(fd);
  for (int fd : bodies) ::close(fd);
}

int main(int argc, char** argv) {
  long files = 20000;
  std::string base = "/tmp/lumora-bench";
  int scans = 3;
  int idle = 60;
  int drives = 0;
  int listings = 7;
  int rounds = 3;
  bool backup = true, catalog_bench = true;
  int health_requests = 200;
  std::string programs, work;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--files" && i + 1 < argc) files = std::atol(argv[++i]);
    else if (a == "--dir" && i + 1 < argc) base = argv[++i];
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--scans" && i + 1 < argc) scans = std::atoi(argv[++i]);
    else if (a == "--idle" && i + 1 < argc) idle = std::atoi(argv[++i]);
    else if (a == "--drives" && i + 1 < argc) drives = std::atoi(argv[++i]);
    else if (a == "--listings" && i + 1 < argc) listings = std::max(1, std::atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(0, std::atoi(argv[++i]));
    else if (a == "--no-backup") backup = false;
    else if (a == "--programs" && i + 1 < argc) programs = fs::absolute(argv[++i]).string();
    else if (a == "--no-catalog-bench") catalog_bench = false;
    else if (a == "--health-requests" && i + 1 < argc) health_requests = std::max(0, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr,
                   "usage: %s [--files N] [--dir DIR] [--work DIR] [--scans N] [--idle S] [--drives N] "
                   "[--listings N] [--rounds N] [--no-backup] [--no-catalog-bench] [--health-requests N] "
                   "[--programs DIR]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!getenv("LUMORA_BENCH_ISOLATED")) {
    // Again, in namespaces of its own with the loopback interface up.
    setenv("LUMORA_BENCH_ISOLATED", "1", 1);
    std::vector<std::string> args = {"unshare", "--mount", "--net", "--propagation", "private",
                                     "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""};
    args.push_back(fs::canonical("/proc/self/exe").string());
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    execvp("unshare", av.data());
    die("cannot run unshare (root needed)");
  }

  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path from = programs.empty() ? build : fs::path(programs);
  const std::string agent_program = (from / "agent/agent").string();
  const std::string broker_program = (from / "broker/lumora-broker").string();
  const std::string tree = lumora::bench::ensure_bench_tree(base, files);

  if (work.empty()) work = base + "/agent-bench";
  fs::remove_all(work);
  fs::create_directories(work + "/state");
  fs::create_directories("/Volumes");
  mount_or_die("tmpfs", "/Volumes", "tmpfs", 0, "size=64m");
  mount_or_die(tree, "/Volumes/Bench", nullptr, MS_BIND, nullptr);
  const std::string marker_dir = "/Volumes/Bench/DOCS/Bench";
  fs::remove_all(marker_dir);

  const std::string db = work + "/broker.db";
  const pid_t broker = spawn({broker_program, "serve", "--db", db, "--port", "8786"}, {},
                             work + "/broker.log");
  const pid_t agent =
      spawn({agent_program},
            {{"CATALOG_AGENT_DATA_DIR", work + "/state"},
             {"CATALOG_ADMIN_PASSWORD", kPassword},
             {"PAIRING_BROKER_BASE_URL", "http://127.0.0.1:8786"},
             {"SCAN_INTERVAL_SECONDS", "86400"}},
            work + "/agent.log");
  auto cleanup = [&] {
    kill(agent, SIGTERM);
    waitpid(agent, nullptr, 0);
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
    fs::remove_all(marker_dir);
  };
  if (!wait_for([] { return static_cast<bool>(httplib::Client("127.0.0.1", 8787).Get("/healthz")); }, 30) ||
      !wait_for([] { return static_cast<bool>(httplib::Client("127.0.0.1", 8786).Get("/")); }, 30)) {
    cleanup();
    die("agent or broker did not start; logs in " + work);
  }
  std::string key = run_output({broker_program, "mint-pairing", "--db", db, "--owner", "admin"});
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  {
    auto c = agent_client();
    lumora::Json body = {{"pairingKey", key}, {"brokerBaseUrl", "http://127.0.0.1:8786"}};
    expect_ok(c.Post("/api/agent/pair", body.dump(), "application/json"), "pairing");
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("agent_bench: %ld files (%s), agent pid %d\n", files, tree.c_str(), agent);
  const double start_rss = rss(agent);
  std::printf("%-22s agent RSS %.1f MiB (peak %.1f), broker RSS %.1f MiB\n", "at rest after start",
              start_rss, hwm(agent), rss(broker));

  // The tree's metadata is read once first, so the first scan, like the
  // in-process scan it is compared with, finds it in the kernel's caches.
  run_output({"find", tree, "-printf", ""});

  std::string slug;
  Phase first = measure(agent, broker, [&] {
    auto c = agent_client();
    lumora::Json body = {{"projectName", "Bench"}, {"volumePath", "/Volumes/Bench"}};
    auto r = c.Post("/api/drives", body.dump(), "application/json");
    expect_ok(r, "first scan");
    slug = lumora::Json::parse(r->body)["drive"]["slug"].get<std::string>();
  });
  print_phase("first scan", first);
  Phase unchanged = measure(agent, broker, [&] { scan(slug, "unchanged rescan"); });
  print_phase("unchanged rescan", unchanged);
  Phase unchanged2 = measure(agent, broker, [&] { scan(slug, "unchanged rescan"); });
  print_phase("unchanged rescan", unchanged2);

  int marker = 0;
  auto changed_scan = [&] {
    fs::create_directories(marker_dir);
    std::ofstream(marker_dir + "/note-" + std::to_string(++marker) + ".txt") << marker;
    scan(slug, "changed rescan");
  };
  Phase changed = measure(agent, broker, changed_scan);
  print_phase("changed rescan", changed);
  double worst_peak = std::max({first.agent_peak, unchanged.agent_peak, changed.agent_peak});
  double worst_broker = std::max({first.broker_peak, unchanged.broker_peak, changed.broker_peak});
  for (int i = 0; i < scans; ++i) {
    Phase p = measure(agent, broker, changed_scan);
    worst_peak = std::max(worst_peak, p.agent_peak);
    worst_broker = std::max(worst_broker, p.broker_peak);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("  changed scan %2d      %8.3f s   agent peak %7.1f MiB, 1 s later %7.1f MiB\n", i + 1,
                p.seconds, p.agent_peak, rss(agent));
    std::fflush(stdout);
  }
  for (int t = 0; t <= idle; t += std::max(1, idle / 4)) {
    std::printf("  idle %3d s            agent RSS %7.1f MiB\n", t, rss(agent));
    std::fflush(stdout);
    if (t < idle) std::this_thread::sleep_for(std::chrono::seconds(std::max(1, idle / 4)));
  }
  const double at_rest = rss(agent);

  // Rounds of a changed scan, an unchanged one and the in-process scan, each
  // started with the machine quiet: the ratios are taken within a round, so
  // a machine whose speed drifts over minutes moves both sides alike.
  std::vector<double> vs_bench, unchanged_vs_changed;
  const std::string bench_program = (build / "bench/catalog_bench").string();
  for (int i = 0; i < rounds; ++i) {
    wait_until_quiet(agent, broker);
    const Phase c = measure(agent, broker, changed_scan);
    wait_until_quiet(agent, broker);
    const Phase u = measure(agent, broker, [&] { scan(slug, "unchanged rescan"); });
    wait_until_quiet(agent, broker);
    const InProcess b = catalog_bench ? run_catalog_bench(bench_program, base, files, false) : InProcess{};
    unchanged_vs_changed.push_back(u.seconds / c.seconds);
    if (b.scan > 0) vs_bench.push_back(c.seconds / b.scan);
    std::printf("  round %d               changed %.3f s, unchanged %.3f s (%.2f), catalog_bench %.3f s "
                "(changed/bench %.2f)\n",
                i + 1, c.seconds, u.seconds, u.seconds / c.seconds, b.scan, b.scan > 0 ? c.seconds / b.scan : 0.0);
    std::fflush(stdout);
  }

  if (backup) {
    const std::string file = work + "/backup.json";
    uint64_t bytes = 0;
    Phase exported = measure(agent, broker, [&] {
      std::ofstream out(file, std::ios::binary);
      auto c = agent_client();
      auto r = c.Get("/api/drives/" + slug + "/backup", [&](const char* data, size_t n) {
        out.write(data, static_cast<std::streamsize>(n));
        bytes += n;
        return true;
      });
      expect_ok(r, "backup export");
    });
    print_phase("backup export", exported);
    std::printf("  backup %.1f MiB\n", bytes / 1048576.0);
    Phase imported = measure(agent, broker, [&] {
      // {"backup":...} becomes {"overwriteExisting":true,"backup":...}.
      std::ifstream in(file, std::ios::binary);
      const std::string head = "{\"overwriteExisting\":true,";
      in.seekg(1);
      auto c = agent_client();
      auto r = c.Post(
          "/api/drives/import", bytes - 1 + head.size(),
          [&](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
            char buf[1 << 16];
            in.read(buf, sizeof buf);
            return in.gcount() > 0 && sink.write(buf, static_cast<size_t>(in.gcount()));
          },
          "application/json");
      expect_ok(r, "backup import");
    });
    print_phase("backup import", imported);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("  2 s after import      agent RSS %7.1f MiB\n", rss(agent));
    fs::remove(file);
  }

  if (drives > 0) {
    std::vector<std::string> names;
    const auto start = Clock::now();
    for (int i = 0; i < drives; ++i) {
      const std::string name = "Tiny" + std::to_string(i);
      mount_or_die("tmpfs", "/Volumes/" + name, "tmpfs", 0, "size=1m");
      std::ofstream("/Volumes/" + name + "/a.txt") << i;
      auto c = agent_client();
      lumora::Json body = {{"projectName", name}, {"volumePath", "/Volumes/" + name}};
      expect_ok(c.Post("/api/drives", body.dump(), "application/json"), "adding a drive");
    }
    std::printf("added %d drives in %.1f s\n", drives, since(start));
    // Their first scans leave indexing and follow-up work behind.
    wait_until_quiet(agent, broker);
    std::vector<double> times;
    const double agent_cpu = cpu_seconds(agent), broker_cpu = cpu_seconds(broker);
    for (int i = 0; i < listings; ++i) {
      auto t = Clock::now();
      auto c = agent_client();
      expect_ok(c.Get("/api/drives"), "listing drives");
      times.push_back(since(t));
    }
    std::sort(times.begin(), times.end());
    std::printf("GET /api/drives (%d drives): median %.1f ms, min %.1f ms, max %.1f ms\n",
                drives + 1, times[times.size() / 2] * 1e3, times.front() * 1e3, times.back() * 1e3);
    std::printf("  cpu per listing: agent %.1f ms, broker %.1f ms\n",
                (cpu_seconds(agent) - agent_cpu) * 1e3 / listings,
                (cpu_seconds(broker) - broker_cpu) * 1e3 / listings);
  }
  if (health_requests > 0) health_phase(health_requests);
  cleanup();

  InProcess in;
  if (catalog_bench) in = run_catalog_bench((build / "bench/catalog_bench").string(), base, files);

  std::printf("\nsummary (%ld files)\n", files);
  std::printf("  at rest after start       %7.1f MiB\n", start_rss);
  std::printf("  peak during scans         %7.1f MiB   (broker %7.1f MiB)\n", worst_peak, worst_broker);
  std::printf("  at rest after %2d s idle   %7.1f MiB\n", idle, at_rest);
  std::printf("  first scan %.3f s, changed %.3f s, unchanged %.3f s (unchanged/changed %.2f)\n",
              first.seconds, changed.seconds, std::min(unchanged.seconds, unchanged2.seconds),
              std::min(unchanged.seconds, unchanged2.seconds) / changed.seconds);
  std::printf("  cpu (agent + broker): changed %.2f s, unchanged %.2f s (unchanged/changed %.2f)\n",
              changed.agent_cpu + changed.broker_cpu, unchanged2.agent_cpu + unchanged2.broker_cpu,
              (unchanged2.agent_cpu + unchanged2.broker_cpu) / (changed.agent_cpu + changed.broker_cpu));
  if (in.scan > 0)
    std::printf("  catalog_bench scan %.3f s, cpu %.2f s (peak %.1f MiB), find %.3f s; agent changed/bench "
                "wall %.2f, cpu %.2f\n",
                in.scan, in.scan_cpu, in.peak, in.find, changed.seconds / in.scan,
                changed.agent_cpu / in.scan_cpu);
  if (!unchanged_vs_changed.empty())
    std::printf("  over %d rounds (median): unchanged/changed %.2f", rounds, median(unchanged_vs_changed));
  if (!vs_bench.empty()) std::printf(", agent changed/catalog_bench %.2f", median(vs_bench));
  if (!unchanged_vs_changed.empty()) std::printf("\n");
  return 0;
}
