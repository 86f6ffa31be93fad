/*
 * Runs the menu bar app on Linux: one queue carries the main-thread work, while a mount poller and
 * one thread per background task work beside it. Mount changes reach their observers through that
 * queue, whereas an HTTP completion is called on the worker thread that made the request. The
 * defaults, login-item and bundle info settings are JSON files read afresh on each call and, where
 * changed, replaced whole by a rename. Menu, button and opened-page activity goes out as lines on
 * standard output. Termination asks the delegate first and then stops the queue; `shutdown`
 * afterwards joins the threads.
 */
#include "menubar/linux/linux_platform.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

extern char** environ;

namespace lumora::menubar {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- main loop

double MainLoop::now() {
  using namespace std::chrono;
  // The steady clock is not moved by changes to the wall clock, so due times stay valid.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A negative delay counts as zero: -5 at clock 100 is due at 100, not 95, so it cannot overtake
// work due at 99.
void MainLoop::post_after(double seconds, Task task) { post_at(clock_() + std::max(0.0, seconds), std::move(task)); }

// The map is sorted by due time and then by sequence number. Two tasks due at 5.0 with numbers 7
// and 8 run in that order.
void MainLoop::post_at(double due, Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.emplace(std::make_pair(due, seq_++), std::move(task));
  }
  // Wakes `run`, which may be sleeping towards a later due time than that of the new task.
  cv_.notify_all();
}

// The first tick comes one full interval from now. The token must be live before the tick is
// scheduled, because a tick whose token is not in `live_timers_` does nothing.
int MainLoop::add_repeating(double interval, Task tick) {
  int token = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    token = next_timer_++;
    live_timers_.insert(token);
  }
  // The callable is shared, so every rescheduled tick uses the same object and keeps its captured
  // state.
  schedule_tick(token, clock_() + interval, interval, std::make_shared<Task>(std::move(tick)));
  return token;
}

// The queued tick stays in the queue and returns early when it comes due. A tick already past its
// token check still runs.
void MainLoop::cancel_repeating(int token) {
  std::lock_guard<std::mutex> lock(mu_);
  live_timers_.erase(token);
}

void MainLoop::schedule_tick(int token, double due, double interval, std::shared_ptr<Task> tick) {
  post_at(due, [this, token, due, interval, tick] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!live_timers_.count(token)) return;
    }
    // The next tick is queued before this one runs, so a tick can cancel its own timer: the queued
    // follow-up then finds the token gone. `mu_` is already released here because `post_at` takes
    // it again.
    schedule_tick(token, next_repeating_due(due, clock_(), interval), interval, tick);
    (*tick)();
  });
}

void MainLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

// Reads the clock again for each task, so work posted without delay by a running task still runs
// in this call. A stop leaves the remaining tasks in the queue.
bool MainLoop::run_due() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_ && !tasks_.empty() && tasks_.begin()->first.first <= clock_()) {
    auto it = tasks_.begin();
    // The task is moved out and erased first, since the queue may change while it runs.
    Task task = std::move(it->second);
    tasks_.erase(it);
    // Tasks run without the lock because they may post, cancel timers or stop the loop, which all
    // take `mu_`.
    lock.unlock();
    task();
    lock.lock();
  }
  return !stopped_;
}

void MainLoop::run() {
  while (run_due()) {
    std::unique_lock<std::mutex> lock(mu_);
    // A stop can arrive between the return of `run_due` and this lock. Its notification would then
    // be missed, and the wait below could last forever.
    if (stopped_) break;
    if (tasks_.empty()) {
      // A wakeup without cause is harmless: the outer loop checks the queue and the clock again.
      cv_.wait(lock);
    } else if (double wait = tasks_.begin()->first.first - clock_(); wait > 0) {
      cv_.wait_for(lock, std::chrono::duration<double>(wait));
    }
  }
}

// ---------------------------------------------------------------- processes

SpawnOutcome spawn_process(const std::string& executable, const std::vector<std::string>& args) {
  // A failed launch returns early with `launch_error` filled. Once the child has started, the
  // result carries its output and exit code instead.
  SpawnOutcome outcome;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of other children started at the same time. A stray
  // copy of a write end would hold back the end of file the read loop waits for.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    outcome.launch_error = std::strerror(errno);
    return outcome;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    outcome.launch_error = std::strerror(errno);
    close(out_pipe[0]);
    close(out_pipe[1]);
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates at 1 and 2 do not carry the close-on-exec flag, so the child keeps them as
  // standard output and error.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  // The first argument is the program path itself. The array only points into `executable` and
  // `args`, which outlive the call.
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The path is used as given, without a search through PATH. Errors come back as the return value
  // and not in `errno`, hence `strerror(rc)` below.
  int rc = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    outcome.launch_error = "The file \"" + fs::path(executable).filename().string() +
                           "\" couldn't be opened: " + std::strerror(rc);
    return outcome;
  }
  outcome.launched = true;
  // Drain both pipes while the child runs, so a chatty child never blocks.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_count = 2;
  char buf[65536];
  // Ends when both pipes have reached end of file, not when the child exits.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hangup is handled by reading too, because data may still be in the pipe; the read
      // returns 0 once it is empty.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // `poll` skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  int status = 0;
  // Collects the child so that it does not remain as a zombie, and retries when a signal
  // interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal reports the signal number, for example 9 for SIGKILL.
  outcome.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : 1;
  return outcome;
}

// ---------------------------------------------------------------- mount table

namespace {

// The mount table writes blanks and backslashes as three octal digits: in My\040Disk, octal 040 is
// 32, a space, which gives "My Disk". A backslash without three octal digits after it is copied
// unchanged.
std::string unescape_mountinfo(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string oct = field.substr(i + 1, 3);
      if (oct.size() == 3 && oct.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(oct, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::set<std::string> mount_points_below(const std::string& mountinfo, const std::string& folder) {
  std::set<std::string> points;
  std::istringstream in(mountinfo);
  const std::string prefix = folder + "/";
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, dev, root, mount_point;
    // The mount point is the fifth field; shorter lines are skipped. Splitting at blanks works
    // because blanks inside a path are still escaped here.
    if (!(fields >> id >> parent >> dev >> root >> mount_point)) continue;
    std::string point = unescape_mountinfo(mount_point);
    // With folder "/Volumes" this accepts "/Volumes/Disk" but rejects "/Volumes" itself,
    // "/VolumesX" and the deeper "/Volumes/Disk/sub".
    if (point.size() > prefix.size() && point.compare(0, prefix.size(), prefix) == 0 &&
        point.find('/', prefix.size()) == std::string::npos) {
      points.insert(point);
    }
  }
  return points;
}

// ---------------------------------------------------------------- platform

namespace {

// At file scope because `emit` is static. It keeps lines from different threads whole.
std::mutex g_emit_mu;

// An empty file gives an empty string; nullopt means the file could not be opened.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parsing is told not to throw, so a missing file, broken JSON and a top-level array all read as
// an empty object.
nlohmann::json read_json_object(const std::string& path) {
  std::optional<std::string> text = slurp(path);
  if (!text) return nlohmann::json::object();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old or the new content. It has to be in the same folder because a rename cannot cross
// file systems. On failure the temporary file is removed and the target stays as it was.
bool write_atomic(const std::string& path, const std::string& data, std::string* error) {
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (error) *error = std::strerror(errno);
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop continues from `done`.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (error) *error = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    if (error) *error = std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

size_t curl_collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  // libcurl aborts the transfer if any other count is returned.
  return size * n;
}

// Anything but an object, including the null used for an absent key, means there is no error.
std::optional<ServiceError> service_error(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  return ServiceError{j.value("domain", "SMAppServiceErrorDomain"), j.value("code", 0L), j.value("message", "")};
}

}  // namespace

const char* check_state_text(CheckState s) {
  return s == CheckState::on ? "on" : s == CheckState::mixed ? "mixed" : "off";
}

LinuxPlatform::LinuxPlatform(LinuxOptions options) : options_(std::move(options)) {
  // Started in the body, when all members exist: the watcher uses the mutex, condition and flag
  // declared after `watcher_`.
  watcher_ = std::thread([this] { watch_mounts(); });
}

LinuxPlatform::~LinuxPlatform() {
  shutdown();
  // Closing the descriptor gives up the instance lock.
  if (instance_lock_fd_ >= 0) ::close(instance_lock_fd_);
}

// A second call finds nothing left to join, so the destructor may follow an explicit call.
void LinuxPlatform::shutdown() {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::vector<BackgroundThread> threads;
  {
    std::lock_guard<std::mutex> lock(bg_mu_);
    // The list is taken under the lock but joined outside it, so a task that calls `background`
    // meanwhile does not deadlock.
    threads.swap(bg_threads_);
  }
  for (BackgroundThread& t : threads) t.thread.join();
}

void LinuxPlatform::emit(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_emit_mu);
  std::cout << line << std::endl;
}

void LinuxPlatform::background(Task task) {
  std::lock_guard<std::mutex> lock(bg_mu_);
  // Join the threads that have finished, so a long-running app does not
  // keep one per health query.
  for (auto it = bg_threads_.begin(); it != bg_threads_.end();) {
    // The flag is set as the thread's last step, so this join hardly waits.
    if (it->done->load()) {
      it->thread.join();
      it = bg_threads_.erase(it);
    } else {
      ++it;
    }
  }
  // The flag is shared by the thread and its record, because the record moves when the vector
  // grows or erases.
  auto done = std::make_shared<std::atomic<bool>>(false);
  bg_threads_.push_back({std::thread([task = std::move(task), done] {
                           task();
                           done->store(true);
                         }),
                         done});
}

// The request is copied, as the caller's object may be gone before the thread runs. The completion
// is called once on either path, on the worker thread, so it must move to the main queue itself
// for main-thread work.
void LinuxPlatform::http_send(const HttpRequest& request, std::function<void(HttpResponse)> completion) {
  background([request, completion = std::move(completion)] {
    HttpResponse response;
    CURL* curl = curl_easy_init();
    if (!curl) {
      response.transport_error = true;
      response.error_description = "The HTTP client could not be created.";
      completion(response);
      return;
    }
    std::string body;
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : request.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    if (request.ignore_local_cache) headers = curl_slist_append(headers, "Cache-Control: no-cache");
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is handed back as its own status, such as 302.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Limits the whole transfer: 2.5 seconds become 2500 milliseconds.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_seconds * 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, curl_collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      // libcurl keeps only the pointer, so the captured request must live until the transfer ends.
      // The explicit size lets the body contain zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    // Only a failed transfer counts as a transport error. A 404 or 500 completes normally and is
    // passed on in `status`.
    if (rc != CURLE_OK) {
      response.transport_error = true;
      response.error_description = curl_easy_strerror(rc);
    } else {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      response.has_response = true;
      response.is_http = true;
      response.status = static_cast<int>(status);
      response.body = std::move(body);
    }
    // Freed only now because libcurl uses the header list during the transfer without copying it.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    completion(response);
  });
}

void LinuxPlatform::opened(const std::string& target) {
  emit("opened " + target);
  if (!options_.opened_log_path.empty()) {
    std::ofstream(options_.opened_log_path, std::ios::app) << target << "\n";
  }
  if (options_.use_xdg_open && ::access("/usr/bin/xdg-open", X_OK) == 0) {
    // Detached: the opener's lifetime is not the app's business.
    pid_t pid = fork();
    if (pid == 0) {
      // The second fork lets the middle process exit at once, so the `waitpid` below returns
      // quickly and the opener never becomes this process's zombie.
      if (fork() == 0) {
        int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execl("/usr/bin/xdg-open", "xdg-open", target.c_str(), static_cast<char*>(nullptr));
      }
      // Also reached in the inner process when the exec fails. `_exit` skips the exit handlers and
      // output buffers inherited from the app.
      _exit(0);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
}

int LinuxPlatform::add_observer(VolumeNotification notification, Task handler) {
  std::lock_guard<std::mutex> lock(obs_mu_);
  observers_[next_token_] = {notification, std::move(handler)};
  return next_token_++;
}

std::string LinuxPlatform::notification_name(VolumeNotification notification) {
  return standin_notification_name(notification);
}

// A handler that was already posted to the main queue still runs.
void LinuxPlatform::remove_observer(int token) {
  std::lock_guard<std::mutex> lock(obs_mu_);
  observers_.erase(token);
}

void LinuxPlatform::watch_mounts() {
  // Mounts and unmounts show in the mount table; a renamed volume shows as a
  // changed listing of a volumes folder with the same mounts.
  auto listing = [this] {
    std::set<std::string> names;
    for (const std::string& folder : options_.volumes_folders) {
      std::error_code ec;
      // With an error code passed, a folder that does not exist simply yields no entries.
      for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().string());
    }
    return names;
  };
  auto mount_table = [this] {
    const std::string table = slurp("/proc/self/mountinfo").value_or("");
    std::set<std::string> points;
    for (const std::string& folder : options_.volumes_folders) points.merge(mount_points_below(table, folder));
    return points;
  };
  // The starting state is the baseline, so volumes mounted before the watcher starts cause no
  // events.
  std::set<std::string> mounts = mount_table();
  std::set<std::string> names = listing();
  std::unique_lock<std::mutex> lock(watch_mu_);
  // The predicate ends the wait as soon as `shutdown` sets the flag, without sitting out the poll
  // interval.
  while (!watch_cv_.wait_for(lock, std::chrono::duration<double>(options_.mount_poll_seconds),
                             [this] { return watch_stop_; })) {
    std::set<std::string> now_mounts = mount_table();
    std::set<std::string> now_names = listing();
    std::vector<VolumeNotification> events;
    // If the mounts go from {A, B} to {A, C}, this gives one mount event for C and the next loop
    // one unmount event for B.
    for (const std::string& m : now_mounts) {
      if (!mounts.count(m)) events.push_back(VolumeNotification::didMount);
    }
    for (const std::string& m : mounts) {
      if (!now_mounts.count(m)) events.push_back(VolumeNotification::didUnmount);
    }
    // A rename keeps the number of entries: {A, B} becoming {A, C} with the same mounts counts as
    // one. Adding a plain folder changes the number and causes no event.
    if (events.empty() && now_names != names && now_names.size() == names.size()) {
      events.push_back(VolumeNotification::didRenameVolume);
    }
    mounts = std::move(now_mounts);
    names = std::move(now_names);
    // Handlers are only queued here, so they run later on the main thread without this lock and
    // may add or remove observers.
    std::lock_guard<std::mutex> obs_lock(obs_mu_);
    for (VolumeNotification event : events) {
      for (const auto& [token, entry] : observers_) {
        if (entry.first == event) loop_.post(entry.second);
      }
    }
  }
}

// Gives bare names, not paths. A folder that cannot be opened gives nullopt, an empty one an empty
// list.
std::optional<std::vector<std::string>> LinuxPlatform::list_directory(const std::string& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    names.push_back(it->path().filename());
  }
  return names;
}

bool LinuxPlatform::file_exists(const std::string& path) {
  struct stat st;
  // Follows symbolic links, so a link to a missing target counts as absent.
  return ::stat(path.c_str(), &st) == 0;
}

bool LinuxPlatform::is_executable_file(const std::string& path) {
  struct stat st;
  // The regular-file test is needed because folders usually have the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> LinuxPlatform::read_file(const std::string& path) { return slurp(path); }

bool LinuxPlatform::make_dirs(const std::string& path, std::string* error) {
  std::error_code ec;
  fs::create_directories(path, ec);
  // An existing folder is a success; a path that ends at something else is not.
  if (ec || !fs::is_directory(path)) {
    if (error) *error = ec ? ec.message() : "Not a folder: " + path;
    return false;
  }
  return true;
}

bool LinuxPlatform::write_file_atomic(const std::string& path, const std::string& data, std::string* error) {
  return write_atomic(path, data, error);
}

bool LinuxPlatform::remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::string LinuxPlatform::home_dir() {
  const char* h = std::getenv("HOME");
  // An empty HOME is treated like an unset one.
  return h && *h ? h : "/";
}

unsigned LinuxPlatform::real_uid() { return ::getuid(); }

std::optional<std::string> LinuxPlatform::default_string(const std::string& key) {
  nlohmann::json j = read_json_object(options_.defaults_path);
  auto it = j.find(key);
  // A value of another type counts as absent.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void LinuxPlatform::set_default_string(const std::string& key, const std::string& value) {
  // Starts from the stored object so that the other keys survive the rewrite.
  nlohmann::json j = read_json_object(options_.defaults_path);
  j[key] = value;
  std::string ignored;
  // The folder has to exist first, because the temporary file is created in it.
  make_dirs(fs::path(options_.defaults_path).parent_path().string(), &ignored);
  write_atomic(options_.defaults_path, j.dump(2) + "\n", &ignored);
}

std::optional<std::string> LinuxPlatform::resources_dir() {
  if (!options_.bundle_dir) return std::nullopt;
  return *options_.bundle_dir + "/Contents/Resources";
}

std::optional<std::string> LinuxPlatform::executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.string();
}

std::optional<std::string> LinuxPlatform::info_string(const std::string& key) {
  if (!options_.bundle_dir) return std::nullopt;
  nlohmann::json j = read_json_object(*options_.bundle_dir + "/Contents/Info.json");
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The result is 1 when this process holds the lock and 2 when another does; it is not a real
// count. If the lock file cannot be opened, the answer is 1.
int LinuxPlatform::running_instances(const std::string& identifier) {
  // One lock per user and identifier; held for the life of the process.
  const std::string dir = home_dir() + "/Library/Caches";
  std::string ignored;
  make_dirs(dir, &ignored);
  if (instance_lock_fd_ < 0) {
    // Close-on-exec matters because a child that inherited this descriptor would keep the lock
    // after the app ends.
    instance_lock_fd_ = ::open((dir + "/" + identifier + ".instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (instance_lock_fd_ < 0) return 1;
  }
  // Does not wait. Locking again through the same descriptor succeeds, so repeated calls still
  // give 1.
  return ::flock(instance_lock_fd_, LOCK_EX | LOCK_NB) == 0 ? 1 : 2;
}

bool LinuxPlatform::login_item_service_available() {
  return !options_.login_items_path.empty() &&
         read_json_object(options_.login_items_path).value("available", false);
}

LoginItemStatus LinuxPlatform::login_item_status() {
  int s = read_json_object(options_.login_items_path).value("status", 0);
  // The range check keeps the cast within the known statuses; a missing entry reads as 0, and 7
  // becomes `notFound`.
  return s >= 0 && s <= 3 ? static_cast<LoginItemStatus>(s) : LoginItemStatus::notFound;
}

std::optional<ServiceError> LinuxPlatform::login_item_register() {
  nlohmann::json j = read_json_object(options_.login_items_path);
  // A configured error leaves the stored status untouched.
  if (auto e = service_error(j.value("registerError", nlohmann::json()))) return e;
  // Written back to the file, where `login_item_status` reads it on its next call.
  j["status"] = j.value("statusAfterRegister", 1);
  std::string ignored;
  write_atomic(options_.login_items_path, j.dump(2) + "\n", &ignored);
  return std::nullopt;
}

std::optional<ServiceError> LinuxPlatform::login_item_unregister() {
  nlohmann::json j = read_json_object(options_.login_items_path);
  if (auto e = service_error(j.value("unregisterError", nlohmann::json()))) return e;
  j["status"] = 0;
  std::string ignored;
  write_atomic(options_.login_items_path, j.dump(2) + "\n", &ignored);
  return std::nullopt;
}

void LinuxPlatform::request_termination() {
  if (terminating_ || !delegate_) return;
  // With any other reply the app keeps running until `reply_to_termination(true)`.
  if (delegate_->applicationShouldTerminate() == TerminateReply::now) exit_app();
}

void LinuxPlatform::reply_to_termination(bool terminate) {
  if (terminate) exit_app();
}

void LinuxPlatform::exit_app() {
  if (terminating_) return;
  // Set before the delegate is called, so a termination request made from its callback is ignored.
  terminating_ = true;
  delegate_->applicationWillTerminate();
  emit("terminated");
  // Comes last: the loop ends after the current task, and work still queued does not run.
  loop_.stop();
}

void LinuxPlatform::attach_menu(const std::vector<MenuItem>& items) {
  // Reports the starting menu through the same path as later changes.
  for (size_t i = 0; i < items.size(); ++i) update_menu_item(static_cast<int>(i), items[i]);
}

void LinuxPlatform::update_menu_item(int index, const MenuItem& item) {
  // Only these three items are reported; changes to others print nothing.
  if (index == menu_index(MenuKey::state)) emit("status " + item.title);
  if (index == menu_index(MenuKey::version)) emit("version " + item.title);
  if (index == menu_index(MenuKey::runAtStartup)) emit(std::string("run-at-startup ") + check_state_text(item.state) + " " + item.title);
}

bool LinuxPlatform::configure_status_button(bool running, const std::string& tool_tip) {
  // Prints only when the flag changes, so repeated calls with the same state stay silent.
  if (running != button_running_) emit("button " + std::string(running ? "running" : "offline") + " " + tool_tip);
  button_running_ = running;
  return true;
}

}  // namespace lumora::menubar
