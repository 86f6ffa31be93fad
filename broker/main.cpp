// lumora-broker: the reference broker and its operator command line.
//
// The commands and their options are in kUsage below (`lumora-broker --help`).
//
// The server listens on 127.0.0.1 only: plain HTTP, or HTTPS when given a
// certificate and key. Port 0 picks a free port; the chosen one is printed
// ("listening on <url>") and, with --port-file, written to that file.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "agent/base/command_line.h"
#include "agent/base/gzip_stream.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "broker/http_route.h"
#include "broker/server.h"
#include "broker/store.h"

namespace lumora::broker {
namespace {

// Printed in full by answer_info_request for a help request, and passed to usage_error when the
// arguments are wrong. A new command also needs its name in kCommands and a branch in run; a new
// option that takes no value must be listed in kFlags of parse_args, or it will swallow the
// argument after it.
constexpr const char* kUsage =
    "usage:\n"
    "  lumora-broker serve --db FILE [--port N] [--port-file FILE]\n"
    "                      [--cert FILE --key FILE] [--session-ttl SECONDS]\n"
    "                      [--public-url URL]\n"
    "  lumora-broker mint-pairing --db FILE --owner UID [--ttl SECONDS]\n"
    "  lumora-broker queue-scan --db FILE --owner UID --slug SLUG\n"
    "  lumora-broker queue-create --db FILE --owner UID --project NAME\n"
    "                             --volume PATH [--include-hidden]\n"
    "  lumora-broker drives --db FILE [--owner UID] [--json]\n"
    "  lumora-broker catalog --db FILE --slug SLUG [--owner UID]\n"
    "  lumora-broker commands --db FILE [--owner UID]\n"
    "  lumora-broker delete-drive --db FILE --owner UID --slug SLUG\n"
    "  lumora-broker set-drive --db FILE --owner UID --slug SLUG\n"
    "                          [--project NAME] [--hidden true|false]\n"
    "  lumora-broker set-scan-interval --db FILE --owner UID --minutes N\n"
    "  lumora-broker refuse-uploads --db FILE --owner UID [--detail TEXT | --off]\n"
    "  lumora-broker mounted-volumes --db FILE --owner UID\n"
    "  lumora-broker revoke --db FILE --owner UID\n"
    "  lumora-broker expire-sessions --db FILE\n";

// The command word and its options, keyed with their leading dashes. The accessors differ in
// strictness: flag asks about presence, get falls back to a default, and need insists on a value
// that is not blank.
struct Args {
  std::string command;
  std::map<std::string, std::string> options;  // "--db" -> value
  // True for an option that carries a value too, which is how serve notices --cert and set-drive
  // notices --project.
  bool flag(const std::string& name) const { return options.count(name) > 0; }
  std::string get(const std::string& name, const std::string& def = "") const {
    auto it = options.find(name);
    return it == options.end() ? def : it->second;
  }
  // The value is trimmed first, so an option given as spaces counts as missing. The exception
  // reaches main, which answers it as a usage error.
  std::string need(const std::string& name) const {
    std::string v = trim(get(name));
    if (v.empty()) throw std::invalid_argument(command + " needs " + name);
    return v;
  }
};

// Reads the command, then walks the options: a name in kFlags stands alone, any other takes the
// next argument whatever it looks like. So "--owner --json" makes "--json" the owner. When an
// option is repeated, the last value wins.
Args parse_args(int argc, char** argv) {
  static const char* kFlags[] = {"--include-hidden", "--json", "--off"};
  Args a;
  if (argc < 2) throw std::invalid_argument("missing command");
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test.
    if (name.rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument " + name);
    bool is_flag = false;
    for (const char* f : kFlags) is_flag = is_flag || name == f;
    if (is_flag) {
      // The stored text has no meaning of its own; flags are asked for through flag(), which looks
      // at presence.
      a.options.insert_or_assign(name, std::string(1, '1'));
    } else {
      if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
      // The increment steps over the value, so the loop goes on with the next option name.
      a.options[name] = argv[++i];
    }
  }
  return a;
}

// A missing or empty option gives `def` unchecked, so a caller may pass a default the option
// itself would refuse, as set-scan-interval does with 0. A given value must be above zero.
double number_option(const Args& a, const std::string& name, double def) {
  std::string v = a.get(name);
  if (v.empty()) return def;
  size_t used = 0;
  double d = std::stod(v, &used);
  // stod stops at the first character it cannot use: for "15m" it returns 15 with `used` at 2, and
  // the size of 3 gives the trailing letter away.
  if (used != v.size() || d <= 0) throw std::invalid_argument(name + " must be a positive number");
  return d;
}

// nullopt means the file could not be opened. An empty file gives an empty string, which serve has
// to refuse separately.
std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the server until a stop signal arrives. The store is declared before the router and the
// server, so on a normal return it is destroyed after both of them. Returns 2 when the
// certificate, the key or the server fails at start.
int serve(const Args& a) {
  BrokerStore store(a.need("--db"));
  BrokerOptions options;
  options.session_ttl_seconds = number_option(a, "--session-ttl", 900);
  options.public_base_url = a.get("--public-url");
  // Either option alone turns HTTPS on, and the two need() calls below then insist on both: --cert
  // without --key ends in a usage error rather than in plain HTTP.
  bool tls = a.flag("--cert") || a.flag("--key");
  std::string cert, key;
  if (tls) {
    std::optional<std::string> c = read_text_file(a.need("--cert"));
    std::optional<std::string> k = read_text_file(a.need("--key"));
    if (!c || !k || c->empty() || k->empty()) {
      std::cerr << "lumora-broker: cannot load the certificate or key\n";
      return 2;
    }
    cert = std::move(*c);
    key = std::move(*k);
  }
  auto router = std::make_shared<Router>();
  register_broker_routes(*router, store, options);

  int port = std::stoi(a.get("--port", "0"));  // 0: any free port
  // 0 is let through on purpose: it asks for a free port, and the real number is read back from
  // the server further down.
  if (port < 0 || port > 65535) throw std::invalid_argument("--port must be 0 to 65535");
  // SIGTERM and SIGINT stop the server; they are taken by this thread.
  // Blocked before the server's threads start, so they inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::string error;
  std::unique_ptr<httpd::Server> server = serve_routes(router, broker_server_options(port, cert, key), error);
  if (!server) {
    std::cerr << "lumora-broker: " << error << "\n";
    return 2;
  }
  // From here on `port` is the number actually bound, which differs from the option when that was
  // 0.
  port = server->port();
  std::string port_file = a.get("--port-file");
  if (!port_file.empty()) {
    // The temporary stream is closed at the end of this statement, so the file is written before
    // the listening line is printed.
    std::ofstream(port_file) << port << "\n";
  }
  // std::endl flushes, which matters because this thread blocks next: a program reading the output
  // through a pipe would otherwise not see the address.
  std::cout << "lumora-broker: listening on " << (tls ? "https" : "http") << "://127.0.0.1:" << port
            << std::endl;
  int sig = 0;
  // Needs both signals blocked, as done above. Unblocked, their default action would end the
  // process before stop() could let requests finish.
  sigwait(&stop_signals, &sig);
  // Requests under way may finish; none takes long.
  if (!server->stop(std::chrono::seconds(5))) {
    // _Exit runs no destructors, so the store is not torn down under requests still running after
    // the five seconds. It need not flush C streams either, hence the explicit flush first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return 0;
}

// Carries out one command and returns the exit code: 0 when done, 1 when the drive or catalog
// asked for does not exist. serve branches off first because it opens its own store; the other
// commands work on the database file directly, without a running server.
int run(const Args& a) {
  if (a.command == "serve") return serve(a);
  static const std::set<std::string> kCommands = {
      "mint-pairing", "queue-scan", "queue-create", "drives", "catalog", "commands", "delete-drive",
      "set-drive", "set-scan-interval", "refuse-uploads", "mounted-volumes", "revoke", "expire-sessions"};
  // Checked before the store is opened, so a mistyped command does not touch the database and is
  // reported ahead of a missing --db.
  if (!kCommands.count(a.command)) throw std::invalid_argument("unknown command " + a.command);
  BrokerStore store(a.need("--db"));
  if (a.command == "mint-pairing") {
    MintedPairing p = store.mint_pairing(a.need("--owner"), number_option(a, "--ttl", 900));
    std::cout << p.key() << std::endl;
  } else if (a.command == "queue-scan") {
    std::cout << store.queue_command(a.need("--owner"),
                                     Json{{"commandType", "scan_catalog"}, {"slug", a.need("--slug")}})
              << std::endl;
  } else if (a.command == "queue-create") {
    std::cout << store.queue_command(a.need("--owner"), Json{{"commandType", "create_catalog"},
                                                              {"projectName", a.need("--project")},
                                                              {"volumePath", a.need("--volume")},
                                                              {"includeHidden", a.flag("--include-hidden")}})
              << std::endl;
  } else if (a.command == "drives") {
    // --owner is optional here, so get is used instead of need, and an omitted owner reaches the
    // store as an empty string.
    Json rows = store.list_drives(a.get("--owner"));
    if (a.flag("--json")) {
      std::cout << rows.dump(2) << std::endl;
    } else {
      // One line per drive, separated by tabs. The mount state has three outcomes: a value that is
      // not a boolean prints as "unknown" rather than "offline". catalogUpdatedAt is read only
      // when hasCatalog is true.
      for (const auto& r : rows) {
        std::cout << r["ownerUid"].get<std::string>() << "\t" << r["slug"].get<std::string>() << "\t"
                  << r["projectName"].get<std::string>() << "\t"
                  << (r["isMounted"].is_boolean() ? (r["isMounted"].get<bool>() ? "online" : "offline") : "unknown")
                  << "\t"
                  << (r["hasCatalog"].get<bool>() ? "catalog " + r["catalogUpdatedAt"].get<std::string>()
                                                  : std::string("no catalog"))
                  << "\n";
      }
    }
  } else if (a.command == "catalog") {
    std::optional<std::string> gzip = store.catalog_gzip(a.get("--owner"), a.need("--slug"));
    if (!gzip) {
      std::cerr << "lumora-broker: no catalog for that drive\n";
      return 1;
    }
    // Inflates and parses the whole catalog in memory, unlike the public routes, which stream it.
    // Parsing is bound by the depth limit of parse_json.
    std::cout << parse_json(gzip_decompress(*gzip)).dump(2) << std::endl;
  } else if (a.command == "commands") {
    std::cout << store.list_commands(a.get("--owner")).dump(2) << std::endl;
  } else if (a.command == "delete-drive") {
    if (!store.delete_drive(a.need("--owner"), a.need("--slug"))) {
      std::cerr << "lumora-broker: no such drive\n";
      return 1;
    }
  } else if (a.command == "set-drive") {
    // An edit is read, change, write: the stored record is fetched, the named fields are replaced
    // and the whole record is put back, so fields without an option keep their values.
    std::optional<Json> record = store.drive(a.need("--owner"), a.need("--slug"));
    if (!record) {
      std::cerr << "lumora-broker: no such drive\n";
      return 1;
    }
    // Fields the store derives from the catalog are not part of the record.
    for (const char* derived : {"dataVersion", "catalogPath", "catalogUpdatedAt", "lastScanTouchedAt"}) {
      record->erase(derived);
    }
    // need rather than get: "--project" with a blank value is refused instead of wiping the name.
    if (a.flag("--project")) (*record)["projectName"] = a.need("--project");
    if (a.flag("--hidden")) {
      const std::string v = ascii_lower(a.need("--hidden"));
      // Thrown before upsert_drive, so a bad value leaves the stored record as it was. Letter case
      // does not matter, since the value was lowered above.
      if (v != "true" && v != "false") throw std::invalid_argument("--hidden must be true or false");
      (*record)["includeHidden"] = v == "true";
    }
    (*record)["updatedAt"] = now_iso();
    store.upsert_drive(a.need("--owner"), *record);
  } else if (a.command == "set-scan-interval") {
    const double minutes = number_option(a, "--minutes", 0);
    // number_option has already refused a given value of zero or less, so this catches the option
    // being left out, when the default 0 comes back. The fraction is dropped on the next line: 2.5
    // is stored as 2.
    if (minutes <= 0) throw std::invalid_argument("set-scan-interval needs --minutes");
    store.patch_settings(a.need("--owner"), Json{{"scanIntervalMinutes", static_cast<long long>(minutes)}});
  } else if (a.command == "refuse-uploads") {
    // --off sends nullopt in place of a text and wins if --detail is given as well. With neither
    // option the stock sentence is used.
    store.set_upload_refusal(a.need("--owner"),
                             a.flag("--off") ? std::nullopt
                                             : std::optional<std::string>(a.get("--detail", "Uploads are paused.")));
  } else if (a.command == "mounted-volumes") {
    std::cout << store.mounted_volumes(a.need("--owner")).dump(2) << std::endl;
  } else if (a.command == "revoke") {
    std::cout << store.revoke_devices(a.need("--owner")) << " device(s) revoked" << std::endl;
  } else if (a.command == "expire-sessions") {
    store.expire_all_sessions();
  } else {
    // Reached only if a name is added to kCommands without a branch here; it keeps such a command
    // from ending in silent success.
    throw std::invalid_argument("unknown command " + a.command);
  }
  return 0;
}

}  // namespace
}  // namespace lumora::broker

// Information requests are answered before the arguments are parsed, so they work without a
// command or --db. Everything else runs inside the try block, which turns exceptions into exit
// codes.
int main(int argc, char** argv) {
  using lumora::broker::kUsage;
  if (auto request = lumora::info_request(argc, argv)) {
    return lumora::answer_info_request(*request, "lumora-broker", kUsage,
                                       lumora::program_version(lumora::process_env()), stdout);
  }
  try {
    return lumora::broker::run(lumora::broker::parse_args(argc, argv));
  } catch (const std::invalid_argument& e) {
    // Caught ahead of std::exception, its base class, so that wrong arguments get the usage text.
    // The exception that stoi and stod throw for text that is no number also lands here.
    return lumora::usage_error("lumora-broker", e.what(), kUsage, stderr);
  } catch (const std::exception& e) {
    std::cerr << "lumora-broker: " << e.what() << "\n";
    return 1;
  }
}
