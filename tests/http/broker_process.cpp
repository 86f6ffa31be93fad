/*
 * Starts the reference broker for a test and later asks it questions through its command line. The
 * constructor makes the certificates, binds a bundle with the test CA over the system one,
 * launches the server in the background and waits for the port it writes to a file. The query
 * methods run the same binary as separate commands on the same database file. The destructor kills
 * the server, then takes the mount away.
 */
#include "tests/http/broker_process.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "agent/base/fs.h"
#include "tests/support/test_pki.h"

namespace lumora::testing {

namespace {

std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

BrokerProcess::BrokerProcess(const TempDir& dir) : dir_(dir) {
  std::string d = dir.path;
  testing::make_test_pki(d, "Lumora HTTP Test CA");
  // The agent trusts the system store: the test CA joins it, in this mount
  // namespace only.
  std::string script =
      "set -e; cd '" + d + "';"
      "cat /etc/ssl/certs/ca-certificates.crt ca.pem > bundle.pem 2>/dev/null || cp ca.pem bundle.pem;"
      "touch /etc/ssl/certs/ca-certificates.crt;"
      "mount --bind bundle.pem /etc/ssl/certs/ca-certificates.crt";
  std::string out;
  // The script is put inside double quotes here, so it quotes its own paths with single quotes.
  if (shell("sh -c \"" + script + "\"", &out) != 0) throw std::runtime_error("pki: " + out);
  std::string bin = std::string(std::getenv("LUMORA_BINARY_DIR")) + "/broker/lumora-broker";
  cli_ = bin + " ";
  // Port 0 leaves the choice of port to the broker, which reports it in the port file; the final
  // echo prints the background process id that the destructor needs.
  std::string cmd = bin + " serve --db '" + db() + "' --port 0 --port-file '" + d +
                    "/port' --cert '" + d + "/server.pem' --key '" + d + "/server.key' > '" + d +
                    "/broker.log' 2>&1 & echo $!";
  shell(cmd, &out);
  pid_ = std::atoi(out.c_str());
  // At most 200 polls of 50 ms, so about 10 s. An empty file counts as not yet written.
  for (int i = 0; i < 200 && port_.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto text = read_file(d + "/port");
    if (text && !text->empty()) port_ = trim_newline(*text);
  }
  if (port_.empty()) throw std::runtime_error("the reference broker did not start");
}

BrokerProcess::~BrokerProcess() {
  if (pid_ > 0) shell("kill " + std::to_string(pid_));
  // Lazily: an agent of the test may still hold the bundle open, and a
  // mount left over a deleted bundle would fail the next test's mount.
  shell("umount -l /etc/ssl/certs/ca-certificates.crt");
}

std::string BrokerProcess::mint(const std::string& owner) {
  std::string out;
  shell(cli_ + "mint-pairing --db '" + db() + "' --owner " + owner, &out);
  return trim_newline(out);
}

Json BrokerProcess::drives(const std::string& owner) {
  const std::string file = dir_.file("drives.json");
  std::string out;
  if (shell(cli_ + "drives --json --db '" + db() + "' --owner " + owner + " > '" + file + "'", &out) != 0) {
    throw std::runtime_error("broker drives: " + out);
  }
  // A file that cannot be read counts as an empty list.
  return Json::parse(read_file(file).value_or("[]"));
}

std::string BrokerProcess::catalog(const std::string& owner, const std::string& slug) {
  std::string out;
  if (shell(cli_ + "catalog --db '" + db() + "' --owner " + owner + " --slug '" + slug + "' 2>/dev/null", &out) != 0)
    return "";
  return out;
}

}  // namespace lumora::testing
