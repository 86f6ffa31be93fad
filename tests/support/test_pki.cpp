/*
 * Joins openssl commands into one shell script, runs it through popen and turns a failed exit
 * status into an exception that carries the collected output.
 */
#include "tests/support/test_pki.h"

#include <cstdio>
#include <stdexcept>
#include <sys/wait.h>

namespace lumora::testing {

void make_test_pki(const std::string& dir, const std::string& ca_name) {
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // set -e stops at the first failing command, so the final exit status speaks for the whole
  // chain. The CA pair, server.csr and ext.cnf must all exist before the last command signs the
  // server certificate.
  const std::string script =
      "set -e; cd '" + dir + "';"
      "openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj '/CN=" + ca_name + "'"
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign;"
      "openssl req" + ec + "-keyout server.key -out server.csr -subj '/CN=127.0.0.1';"
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n"
      "extendedKeyUsage=serverAuth\\n' > ext.cnf;"
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
      " -days 2 -extfile ext.cnf";
  FILE* pipe = ::popen(("sh -c \"" + script + "\" 2>&1").c_str(), "r");
  if (!pipe) throw std::runtime_error("openssl could not be started");
  std::string out;
  char buf[4096];
  // Drains the pipe to its end before pclose, so openssl can't block on a full pipe.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl failed: " + out);
  }
}

}  // namespace lumora::testing
