// The real Firestore emulator as a child process, for integration tests.
//
// The emulator ships with the machine (package
// google-cloud-cli-firestore-emulator, with a Java runtime). available()
// says whether it is installed; tests skip with a clear message when not.
#pragma once

#include <sys/types.h>

#include <string>

namespace lumora::testing {

class FirestoreEmulator {
 public:
  static constexpr const char* kLauncher =
      "/usr/lib/google-cloud-sdk/platform/cloud-firestore-emulator/cloud_firestore_emulator";
  static constexpr const char* kSkipMessage =
      "Firestore emulator not installed (package google-cloud-cli-firestore-emulator); "
      "skipping tests that need it";

  static bool available();

  // Starts the emulator on a free loopback port and waits until its
  // documents API answers (throws std::runtime_error naming what it waited
  // for, with the emulator's log, when that takes longer than the bound: a
  // JVM start on a busy 2-core machine takes minutes).
  static constexpr int kStartBoundSeconds = 300;
  explicit FirestoreEmulator(std::string project_id);
  // Stops the emulator's whole process group.
  ~FirestoreEmulator();
  FirestoreEmulator(const FirestoreEmulator&) = delete;
  FirestoreEmulator& operator=(const FirestoreEmulator&) = delete;

  const std::string& project_id() const { return project_id_; }
  std::string host() const;  // "127.0.0.1:<port>", the FIRESTORE_EMULATOR_HOST value
  // Deletes every document of the project.
  void clear() const;

 private:
  void stop();

  std::string project_id_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string log_path_;
};

}  // namespace lumora::testing
