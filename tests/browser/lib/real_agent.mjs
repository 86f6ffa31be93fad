// The real agent program on 127.0.0.1:8787 with real tmpfs volumes under
// /Volumes. Only for tests that CTest runs in their own mount and network
// namespaces (LUMORA_ISOLATED_COMMAND): the tmpfs over /Volumes and the port
// are private to the test.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, openSync, readFileSync, writeSync, closeSync, constants } from "node:fs";
import { tmpdir } from "node:os";
import { generateKeyPairSync } from "node:crypto";
import { join } from "node:path";

export const AGENT_ORIGIN = "http://127.0.0.1:8787";
export const ADMIN_USER = "admin";
// A password made for this run only; it never leaves the test process.
export const ADMIN_PASSWORD = "pw-" + Math.random().toString(36).slice(2) + Date.now().toString(36);

export function agentProgram() {
  const program = process.env.LUMORA_AGENT_BIN;
  if (!program) throw new Error("LUMORA_AGENT_BIN is not set");
  return program;
}

// A tmpfs over /Volumes and one small tmpfs per volume.
export class Volumes {
  constructor() {
    mkdirSync("/Volumes", { recursive: true });
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=16m", "lumora-test-volumes", "/Volumes"]);
    this.mounted = [];
  }
  mount(name, files = {}) {
    const path = join("/Volumes", name);
    mkdirSync(path, { recursive: true });
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=8m", "lumora-test-volume", path]);
    this.mounted.push(path);
    for (const [relative, content] of Object.entries(files)) {
      mkdirSync(join(path, relative, ".."), { recursive: true });
      writeFileSync(join(path, relative), content);
    }
    return path;
  }
  close() {
    for (const path of this.mounted.reverse()) execFileSync("umount", ["-l", path]);
    execFileSync("umount", ["-l", "/Volumes"]);
  }
}

export class RealAgent {
  // `env` adds to the program's environment; `drives` seeds drives.json.
  constructor({ env = {}, drives } = {}) {
    this.home = mkdtempSync(join(tmpdir(), "lumora-agent-home-"));
    this.stateDir = join(this.home, "state");
    mkdirSync(this.stateDir, { recursive: true });
    if (drives) writeFileSync(join(this.stateDir, "drives.json"), JSON.stringify(drives, null, 2));
    this.env = {
      PATH: process.env.PATH,
      HOME: this.home,
      CATALOG_AGENT_DATA_DIR: this.stateDir,
      CATALOG_ADMIN_USER: ADMIN_USER,
      CATALOG_ADMIN_PASSWORD: ADMIN_PASSWORD,
      ASAN_OPTIONS: "detect_leaks=0",
      ...env,
    };
    this.logPath = join(this.home, "agent.log");
  }

  async start() {
    const log = openSync(this.logPath, "w");
    this.child = spawn(agentProgram(), [], { env: this.env, stdio: ["ignore", log, log] });
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    // A program that cannot be started (being relinked, say) sets exitCode
    // and reports here instead of exiting; the wait below sees it.
    this.child.on("error", (error) => { this.spawnError = error; });
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline) {
      try {
        const answer = await fetch(AGENT_ORIGIN + "/healthz");
        if (answer.ok) return this;
      } catch {
        // not listening yet
      }
      if (this.child.exitCode !== null) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    // Nothing is left running when the caller never gets to stop() it.
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
    throw new Error(`agent did not become healthy${this.spawnError ? ` (${this.spawnError.message})` : ""}:\n` + this.log());
  }

  // False while the agent program answers its API with a 500
  // because no catalog service is wired in (an incomplete build); tests of
  // the real agent skip then and say why.
  async catalogServiceAvailable() {
    // /api/session reaches the catalog service in both modes (in firebase
    // mode loopback callers need no credentials there).
    const answer = await fetch(AGENT_ORIGIN + "/api/session", { headers: { Authorization: basicAuthHeader() } });
    return answer.status !== 500;
  }

  log() {
    try { return readFileSync(this.logPath, "utf8"); } catch { return ""; }
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill("SIGTERM");
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 15000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Settings that give the agent a Firebase cloud backend that is configured
// but cannot be reached (a service account made now, token and API hosts
// unreachable in the test's network namespace): cloud sync counts as ready,
// every publish fails and stays pending.
export function unreachableFirebaseEnv(dir) {
  const { privateKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const file = join(dir, "service-account.json");
  writeFileSync(file, JSON.stringify({
    type: "service_account", project_id: "lumora-test", private_key_id: "test-key",
    private_key: privateKey.export({ type: "pkcs8", format: "pem" }),
    client_email: "agent@lumora-test.iam.gserviceaccount.test", token_uri: "https://127.0.0.1:9/token",
  }), { mode: 0o600 });
  return { FIREBASE_SERVICE_ACCOUNT_JSON: file, FIREBASE_STORAGE_BUCKET: "lumora-test.appspot.test" };
}

export function basicAuthHeader() {
  return "Basic " + Buffer.from(`${ADMIN_USER}:${ADMIN_PASSWORD}`).toString("base64");
}

// One API request to the agent as the administrator; {status, body}.
export async function callAgent(method, path, body) {
  const answer = await fetch(AGENT_ORIGIN + path, {
    method,
    headers: { Authorization: basicAuthHeader(), "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: answer.status, body: await answer.json() };
}

// The reference broker program on 127.0.0.1:`port` with its own database.
export class ReferenceBroker {
  constructor(dir, port = 8786) {
    this.db = join(dir, "broker.db");
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    this.logPath = join(dir, "broker.log");
  }
  static program() {
    const program = process.env.LUMORA_BROKER_BIN;
    if (!program) throw new Error("LUMORA_BROKER_BIN is not set");
    return program;
  }
  run(...args) {
    return execFileSync(ReferenceBroker.program(), [...args, "--db", this.db], { encoding: "utf8" }).trim();
  }
  async start() {
    const log = openSync(this.logPath, "a");
    this.child = spawn(ReferenceBroker.program(), ["serve", "--db", this.db, "--port", String(this.port)],
      { stdio: ["ignore", log, log], env: { PATH: process.env.PATH, ASAN_OPTIONS: "detect_leaks=0" } });
    this.exited = new Promise((resolve) => this.child.on("exit", resolve));
    this.child.on("error", (error) => { this.spawnError = error; });
    for (const deadline = Date.now() + 20000; Date.now() < deadline;) {
      try {
        await fetch(this.url + "/");
        return this;
      } catch {
        if (this.child.exitCode !== null) break;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
    }
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
    throw new Error(`broker did not start${this.spawnError ? ` (${this.spawnError.message})` : ""}:\n` +
      readFileSync(this.logPath, "utf8"));
  }
  async stop() {
    if (this.child && this.child.exitCode === null) {
      this.child.kill("SIGTERM");
      await this.exited;
    }
  }
}

// Pairs the agent with `broker` through the agent's own pairing endpoint.
export async function pairAgent(broker, owner = ADMIN_USER) {
  const pairingKey = broker.run("mint-pairing", "--owner", owner);
  const answer = await fetch(AGENT_ORIGIN + "/api/agent/pair", {
    method: "POST",
    headers: { Authorization: basicAuthHeader(), "Content-Type": "application/json" },
    body: JSON.stringify({ pairingKey, brokerBaseUrl: broker.url }),
  });
  const body = await answer.json();
  if (answer.status !== 200) throw new Error(`pairing failed: ${answer.status} ${JSON.stringify(body)}`);
  return body;
}

// A stand-in ffprobe that, while `hold` exists, waits for a line on the FIFO
// `gate`: a scan of a drive with dailies stays in its codec probe until the
// test lets it go.
export function heldProbe(dir) {
  const gate = join(dir, "gate"), hold = join(dir, "hold"), probe = join(dir, "ffprobe");
  execFileSync("mkfifo", [gate]);
  writeFileSync(probe, `#!/bin/sh\nif [ -e '${hold}' ]; then read line < '${gate}'; fi\necho '{"streams":[]}'\n`, { mode: 0o755 });
  return {
    probe,
    hold: () => writeFileSync(hold, ""),
    // Lets the held probe go on (it has the FIFO open for reading by then).
    async release() {
      for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
        try {
          const fd = openSync(gate, constants.O_WRONLY | constants.O_NONBLOCK);
          writeSync(fd, "go\n");
          closeSync(fd);
          rmSync(hold, { force: true });
          return;
        } catch {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
      throw new Error("the probe never waited at its gate");
    },
  };
}
