// A page on an unlisted HTTPS origin, in a real browser on the agent's own
// machine, cannot use the agent's credential-free loopback paths; the listed
// hosted-admin origin still can. Runs in private network namespaces.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:https";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CHROMIUM_FLAGS, openBrowser } from "./lib/browser.mjs";
import { RealAgent, AGENT_ORIGIN, ReferenceBroker } from "./lib/real_agent.mjs";

const PORT = 8443;
const LISTED = `https://admin.example.test:${PORT}`;
const UNLISTED = `https://evil.example.test:${PORT}`;

function serveTestPages(dir) {
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=example.test",
    "-addext", "subjectAltName=DNS:*.example.test", "-keyout", join(dir, "key.pem"), "-out", join(dir, "cert.pem")],
  { stdio: "ignore" });
  const server = createServer({ key: readFileSync(join(dir, "key.pem")), cert: readFileSync(join(dir, "cert.pem")) },
    (req, res) => { res.writeHead(200, { "Content-Type": "text/html" }); res.end("<!doctype html><title>page</title>"); });
  return new Promise((resolve) => server.listen(PORT, "127.0.0.1", () => resolve(server)));
}

// Runs in the page: each call as the real callers make it, JSON bodies
// included, so the browser sends a preflight first.
async function callAgent([agent, pairingKey, brokerBaseUrl, volume]) {
  const call = async (path, init) => {
    try {
      const answer = await fetch(agent + path, { ...init, headers: { "Content-Type": "application/json" } });
      return { status: answer.status, body: await answer.json() };
    } catch (error) {
      return { failed: String(error) };
    }
  };
  return {
    session: await call("/api/session", { method: "GET" }),
    cacheSync: await call("/api/mounted-volumes/cache-sync", { method: "POST",
      body: JSON.stringify({ volumes: [{ name: volume, path: "/Volumes/" + volume }], source: "page", event: "mount" }) }),
    pair: await call("/api/agent/pair", { method: "POST", body: JSON.stringify({ pairingKey, brokerBaseUrl }) }),
  };
}

test("an unlisted HTTPS origin on the same machine gets nothing from the loopback paths; the listed one does", async () => {
  const dir = mkdtempSync(join(tmpdir(), "lumora-origin-"));
  const broker = await new ReferenceBroker(dir).start();
  const pages = await serveTestPages(dir);
  const agent = await new RealAgent({ env: {
    ADMIN_AUTH_MODE: "firebase", SCAN_ON_SHUTDOWN: "0",
    ADMIN_ALLOWED_ORIGINS: `${LISTED},http://127.0.0.1:8787,http://localhost:8787`,
  } }).start();
  const browser = await openBrowser({ args: [...CHROMIUM_FLAGS,
    "--host-resolver-rules=MAP *.example.test 127.0.0.1", "--ignore-certificate-errors"] });
  const ownerFile = join(agent.stateDir, "agent_owner.json");
  try {
    const pairingKey = broker.run("mint-pairing", "--owner", "uid-admin");
    const args = [AGENT_ORIGIN, pairingKey, broker.url];

    await browser.page.goto(UNLISTED + "/");
    const refused = await browser.page.evaluate(callAgent, [...args, "Page Volume"]);
    for (const [name, result] of Object.entries(refused)) assert.ok(result.failed, `${name} readable: ${JSON.stringify(result)}`);
    assert.equal(existsSync(ownerFile), false);

    await browser.page.goto(LISTED + "/");
    const allowed = await browser.page.evaluate(callAgent, [...args, "Page Volume"]);
    assert.equal(allowed.session.status, 200, JSON.stringify(allowed.session));
    assert.equal(typeof allowed.session.body, "object");
    assert.equal(allowed.cacheSync.status, 200, JSON.stringify(allowed.cacheSync));
    // The same volume list as the unlisted page sent: a change now means
    // that earlier post never reached the cache.
    assert.equal(allowed.cacheSync.body.changed, true, JSON.stringify(allowed.cacheSync.body));
    assert.equal(allowed.cacheSync.body.count, 1);
    // The same key still works: the unlisted page's attempt never claimed it.
    assert.equal(allowed.pair.status, 200, JSON.stringify(allowed.pair));
    assert.match(readFileSync(ownerFile, "utf8"), /uid-admin/);
    // The pairing is kept; without a keychain tool its token stays in this file.
    assert.equal(statSync(join(agent.stateDir, "broker_auth.json")).mode & 0o777, 0o600);
  } catch (error) {
    error.message += "\n--- agent log ---\n" + agent.log();
    throw error;
  } finally {
    await browser.close();
    await agent.stop();
    pages.close();
    await broker.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
