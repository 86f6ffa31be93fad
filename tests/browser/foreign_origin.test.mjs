// A page on an unlisted HTTPS origin, in a real browser on the agent's own
// machine, cannot use the agent's credential-free loopback paths, nor claim,
// link or re-pair the agent with its own sign-in; the listed hosted-admin
// origin still can. Runs in private network namespaces.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:https";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { CHROMIUM_FLAGS, openBrowser } from "./lib/browser.mjs";
import { RealAgent, AGENT_ORIGIN, ReferenceBroker, unreachableFirebaseEnv } from "./lib/real_agent.mjs";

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

// The test pages, the real agent in firebase mode with the listed origin,
// and a browser that reaches both origins; `body` gets them, the agent's
// state is cleaned up afterwards and its log added to any failure.
async function withForeignOrigin(env, body) {
  const dir = mkdtempSync(join(tmpdir(), "lumora-origin-"));
  const pages = await serveTestPages(dir);
  let agent;
  let browser;
  try {
    agent = await new RealAgent({ env: {
      ADMIN_AUTH_MODE: "firebase", SCAN_ON_SHUTDOWN: "0",
      ADMIN_ALLOWED_ORIGINS: `${LISTED},http://127.0.0.1:8787,http://localhost:8787`,
      ...env(dir),
    } }).start();
    browser = await openBrowser({ args: [...CHROMIUM_FLAGS,
      "--host-resolver-rules=MAP *.example.test 127.0.0.1", "--ignore-certificate-errors"] });
    await body({ dir, agent, page: browser.page, ownerFile: join(agent.stateDir, "agent_owner.json") });
  } catch (error) {
    if (agent) error.message += "\n--- agent log ---\n" + agent.log();
    throw error;
  } finally {
    if (browser) await browser.close();
    if (agent) await agent.stop();
    pages.close();
    rmSync(dir, { recursive: true, force: true });
  }
}

// Runs in the page: each call as the real callers make it, JSON bodies
// included (so the browser sends a preflight first), signed in with `token`
// when one is given. `calls` maps a name to [method, path, body].
async function callAgent([agent, token, calls]) {
  const results = {};
  for (const [name, [method, path, body]] of Object.entries(calls)) {
    const headers = { "Content-Type": "application/json" };
    if (token) headers.Authorization = "Bearer " + token;
    try {
      const answer = await fetch(agent + path, { method, headers, body: body && JSON.stringify(body) });
      results[name] = { status: answer.status, body: await answer.json() };
    } catch (error) {
      results[name] = { failed: String(error) };
    }
  }
  return results;
}

test("an unlisted HTTPS origin on the same machine gets nothing from the loopback paths; the listed one does", async () => {
  let broker;
  await withForeignOrigin((dir) => ({}), async ({ dir, agent, page, ownerFile }) => {
    broker = await new ReferenceBroker(dir).start();
    const pairingKey = broker.run("mint-pairing", "--owner", "uid-admin");
    const volume = "Page Volume";
    const calls = {
      session: ["GET", "/api/session"],
      cacheSync: ["POST", "/api/mounted-volumes/cache-sync",
        { volumes: [{ name: volume, path: "/Volumes/" + volume }], source: "page", event: "mount" }],
      pair: ["POST", "/api/agent/pair", { pairingKey, brokerBaseUrl: broker.url }],
    };

    await page.goto(UNLISTED + "/");
    const refused = await page.evaluate(callAgent, [AGENT_ORIGIN, "", calls]);
    for (const [name, result] of Object.entries(refused)) assert.ok(result.failed, `${name} readable: ${JSON.stringify(result)}`);
    assert.equal(existsSync(ownerFile), false);

    await page.goto(LISTED + "/");
    const allowed = await page.evaluate(callAgent, [AGENT_ORIGIN, "", calls]);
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
  }).finally(() => broker?.stop());
});

// An unsigned ID token of the kind the Auth emulator makes; the agent below
// accepts them (FIREBASE_AUTH_EMULATOR_HOST on loopback).
function emulatorToken(uid) {
  const enc = (o) => Buffer.from(JSON.stringify(o)).toString("base64url");
  const now = Math.floor(Date.now() / 1000);
  return enc({ alg: "none", typ: "JWT" }) + "." + enc({
    iss: "https://securetoken.google.com/lumora-test", aud: "lumora-test", sub: uid, user_id: uid,
    iat: now - 5, auth_time: now - 5, exp: now + 3600,
  }) + ".";
}

test("a page that only the origin pattern admits can neither claim nor relink the agent", async () => {
  const env = (dir) => ({ ...unreachableFirebaseEnv(dir), FIREBASE_AUTH_EMULATOR_HOST: "127.0.0.1:9" });
  await withForeignOrigin(env, async ({ agent, page, ownerFile }) => {
    const brokerAuthFile = join(agent.stateDir, "broker_auth.json");
    const takeover = {
      drives: ["GET", "/api/drives"],
      link: ["POST", "/api/agent/link",
        { deviceToken: "attacker-device-token", brokerBaseUrl: "https://broker.evil.example.test" }],
    };
    // No owner yet: the attacker's own valid sign-in, from a page the
    // pattern admits, does not make the attacker the owner.
    await page.goto(UNLISTED + "/");
    let attempt = await page.evaluate(callAgent, [AGENT_ORIGIN, emulatorToken("uid-attacker"), takeover]);
    assert.equal(attempt.drives.status, 403, JSON.stringify(attempt.drives));
    assert.equal(attempt.drives.body.detail, "Requests from this web origin are not accepted on this path.");
    assert.ok(attempt.link.failed, `link readable: ${JSON.stringify(attempt.link)}`);
    assert.equal(existsSync(ownerFile), false);
    assert.equal(existsSync(brokerAuthFile), false);

    // The owner signs in on the listed page and claims the agent.
    await page.goto(LISTED + "/");
    const owner = await page.evaluate(callAgent, [AGENT_ORIGIN, emulatorToken("uid-owner"), { drives: takeover.drives }]);
    assert.equal(owner.drives.status, 200, JSON.stringify(owner.drives));
    assert.match(readFileSync(ownerFile, "utf8"), /uid-owner/);

    // Owned now: the attacker still cannot relink it from the pattern page;
    // the owner's ordinary calls from there keep working, linking does not.
    await page.goto(UNLISTED + "/");
    attempt = await page.evaluate(callAgent, [AGENT_ORIGIN, emulatorToken("uid-attacker"), takeover]);
    assert.equal(attempt.drives.status, 403, JSON.stringify(attempt.drives));
    assert.equal(attempt.drives.body.detail, "This local agent belongs to a different account.");
    assert.ok(attempt.link.failed, `link readable: ${JSON.stringify(attempt.link)}`);
    const ownerAway = await page.evaluate(callAgent, [AGENT_ORIGIN, emulatorToken("uid-owner"), takeover]);
    assert.equal(ownerAway.drives.status, 200, JSON.stringify(ownerAway.drives));
    assert.ok(ownerAway.link.failed, `link readable: ${JSON.stringify(ownerAway.link)}`);
    assert.match(readFileSync(ownerFile, "utf8"), /uid-owner/);
    assert.equal(existsSync(brokerAuthFile), false);
    // The start-up warnings name the unsafe setting and the missing ones.
    assert.match(agent.log(), /FIREBASE_AUTH_EMULATOR_HOST=127\.0\.0\.1:9 is set: ID-token signatures are not checked/);
    assert.match(agent.log(), /ADMIN_AUTH_MODE=firebase but required FIREBASE_WEB_\* values are missing: apiKey, authDomain, /);
  });
});
