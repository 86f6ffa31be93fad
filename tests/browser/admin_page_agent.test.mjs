// The admin page served by the real agent program, with real tmpfs volumes,
// in a real browser. Runs as root in private mount and network namespaces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, routeConnectivity, WATCH_URL } from "./lib/browser.mjs";
import { RealAgent, Volumes, AGENT_ORIGIN, ADMIN_USER, ADMIN_PASSWORD, basicAuthHeader, unreachableFirebaseEnv,
  ReferenceBroker, pairAgent, heldProbe } from "./lib/real_agent.mjs";
import { appendFileSync } from "node:fs";
import { writeFileSync, openSync, writeSync, closeSync, constants, truncateSync } from "node:fs";
import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import { PAGE_HTML } from "./lib/stub_agent.mjs";
import { SDK_APP_URL, SDK_AUTH_URL, STUB_ACCOUNT, routeSdk, emulatorTokenScript } from "./lib/firebase_stub.mjs";

const SHOTS = join(process.env.LUMORA_BINARY_DIR || "/tmp", "tests", "browser", "screenshots");
mkdirSync(SHOTS, { recursive: true });
const NOT_PAIRED = "This local agent is not paired for cloud sync. Reconnect this device from Settings.";
const MARKUP_NAME = `<img src=x onerror="window.__injected=1"> Job`;

let volumes;
before(() => {
  volumes = new Volumes();
  volumes.mount("Shuttle A", { "dailies/day1/clip.txt": "x".repeat(2048) });
  volumes.mount("Card B", { "notes.txt": "hello" });
});
after(() => volumes.close());

function seededDrive(slug, projectName, volumePath) {
  const now = "2026-03-01T10:00:00+00:00";
  return {
    slug, projectName, volumePath, volumeName: volumePath.split("/").pop(),
    createdAt: now, updatedAt: now, lastScanAt: null, includeHidden: false,
    ownerUid: ADMIN_USER, isMounted: false, mountStatusUpdatedAt: now,
    cloudPublishPending: false, cloudPublishPendingSince: "", lastCloudPublishAt: "", lastCloudPublishError: "",
  };
}

// Firebase sign-in with a complete web configuration (the SDK is routed or
// refused by each test).
const FIREBASE_WEB_ENV = {
  ADMIN_AUTH_MODE: "firebase",
  FIREBASE_WEB_API_KEY: "test-key", FIREBASE_WEB_AUTH_DOMAIN: "lumora-test.firebaseapp.test",
  FIREBASE_WEB_PROJECT_ID: "lumora-test", FIREBASE_WEB_APP_ID: "1:2:web:3",
};

const NO_CATALOG_SERVICE = "this agent build answers its API with 500 (no catalog service wired in)";

// One real agent and one fresh browser with the page open. `options` are the
// agent's (env, drives) plus `basicCredentials` (default true: the browser
// sends the admin's) and `setup(context)`, run before the page is opened.
async function withAgent(t, options, body) {
  const agent = new RealAgent({ ...options, env: { CONNECTIVITY_CHECK_URL: WATCH_URL, SCAN_ON_SHUTDOWN: "0", ...(options.env || {}) } });
  await agent.start();
  if (!(await agent.catalogServiceAvailable())) {
    t.skip(NO_CATALOG_SERVICE);
    await agent.stop();
    return;
  }
  const browser = await openBrowser(options.basicCredentials === false ? {} :
    { httpCredentials: { username: ADMIN_USER, password: ADMIN_PASSWORD, send: "always" } });
  try {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: AGENT_ORIGIN });
    await routeConnectivity(browser.context, true);
    // Every text the action status line shows, for failure reports.
    await browser.context.addInitScript(() => {
      window.__statusHistory = [];
      window.__statusSeen = 0;
      document.addEventListener("DOMContentLoaded", () => {
        const line = document.getElementById("action-status");
        new MutationObserver(() => { if (line.textContent) window.__statusHistory.push(line.textContent); })
          .observe(line, { childList: true, characterData: true, subtree: true });
      });
    });
    if (options.setup) await options.setup(browser.context);
    await browser.page.goto(AGENT_ORIGIN + "/");
    await body({ agent, page: browser.page, context: browser.context });
    assert.deepEqual(browser.errors.map(String), []);
  } catch (error) {
    error.message += "\n--- agent log ---\n" + agent.log();
    throw error;
  } finally {
    await browser.close();
    await agent.stop();
  }
}

const text = (page, selector) => page.locator(selector).textContent();

// What the header's sync pill shows: its text, state class and colour.
const pillShows = (page) => page.locator("#sync-status-pill").evaluate((e) =>
  ({ text: e.textContent, className: e.className, color: getComputedStyle(e).color }));
const PILL_PENDING = { className: "pill pending", color: "rgb(255, 231, 166)" };
const PILL_ONLINE = { className: "pill online", color: "rgb(123, 232, 251)" };
const PILL_OFFLINE = { className: "pill offline", color: "rgb(255, 182, 178)" };

// The agent's own record of a drive, read from its API (basic mode).
async function agentDrive(slug) {
  const answer = await fetch(AGENT_ORIGIN + "/api/drives", { headers: { Authorization: basicAuthHeader() } });
  return (await answer.json()).drives.find((drive) => drive.slug === slug);
}

async function waitForLocalCatalog(slug) {
  for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
    const answer = await fetch(`${AGENT_ORIGIN}/api/drives/${slug}/backup`, { headers: { Authorization: basicAuthHeader() } });
    if (answer.ok && (await answer.json()).backup.catalog) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
  assert.fail(`no local catalog for ${slug}`);
}
// Waits until `selector` shows `want`. For the action status line any state
// it showed since the last such wait counts, so a message that a busy
// machine lets vanish before the test looks is still seen.
async function waitText(page, selector, want) {
  await page.waitForFunction(([s, w]) => {
    if (s === "#action-status" && window.__statusHistory) {
      const at = window.__statusHistory.indexOf(w, window.__statusSeen);
      if (at >= 0) window.__statusSeen = at + 1;
      return at >= 0;
    }
    return document.querySelector(s)?.textContent === w;
  }, [selector, want], { timeout: 60000 })
    .catch(async () => assert.fail(`${selector} is "${await text(page, selector)}", want "${want}"; ` +
      `create-error "${await text(page, "#create-error")}", status lines ${JSON.stringify(await page.evaluate(() => window.__statusHistory))}`));
}

// A connection failure's text with curl's connect time left out, so that two
// attempts of the same failed request compare equal.
function sameAttempt(message) {
  return String(message).replace(/ after \d+ ms:/g, " after … ms:");
}

test("the agent serves the embedded page unchanged, only with credentials", async (t) => {
  const agent = await new RealAgent({ env: { SCAN_ON_SHUTDOWN: "0" } }).start();
  try {
    if (!(await agent.catalogServiceAvailable())) return t.skip(NO_CATALOG_SERVICE);
    const refused = await fetch(AGENT_ORIGIN + "/");
    assert.equal(refused.status, 401);
    const answer = await fetch(AGENT_ORIGIN + "/", { headers: { Authorization: basicAuthHeader() } });
    assert.equal(answer.status, 200);
    assert.match(answer.headers.get("content-type"), /^text\/html/);
    assert.ok(Buffer.from(await answer.arrayBuffer()).equals(PAGE_HTML));
    const config = await (await fetch(AGENT_ORIGIN + "/auth-config", { headers: { Authorization: basicAuthHeader() } })).json();
    assert.equal(config.mode, "basic");
    assert.match(config.internetWatchUrl, /^https?:\/\//);

    // A browser whose sign-in prompt is cancelled shows how to sign in, not
    // the JSON refusal. The prompt is cancelled the way the user does it,
    // through the browser's own auth handling.
    const browser = await openBrowser({});
    try {
      const cdp = await browser.context.newCDPSession(browser.page);
      await cdp.send("Fetch.enable", { handleAuthRequests: true, patterns: [{ urlPattern: "*" }] });
      cdp.on("Fetch.requestPaused", (event) => cdp.send("Fetch.continueRequest", { requestId: event.requestId }).catch(() => {}));
      cdp.on("Fetch.authRequired", (event) => cdp.send("Fetch.continueWithAuth",
        { requestId: event.requestId, authChallengeResponse: { response: "CancelAuth" } }).catch(() => {}));
      const shown = await browser.page.goto(AGENT_ORIGIN + "/");
      assert.equal(shown.status(), 401);
      assert.equal(await browser.page.locator("h1").textContent(), "Sign in to Lumora Agent");
      const words = await browser.page.locator("body").textContent();
      assert.match(words, /Reload this page and enter the user name and password when your browser asks\./);
      assert.match(words, /The user name is admin, unless CATALOG_ADMIN_USER names another\./);
      assert.match(words, /~\/Library\/Application Support\/KeldraAgent\/runtime\/admin-password/);
      assert.match(words, /~\/\.local\/share\/lumora-agent\/admin-password/);
      assert.doesNotMatch(words, /"detail"|Authentication required/);
      assert.ok(!words.includes(ADMIN_PASSWORD));
      await browser.page.screenshot({ path: join(SHOTS, "agent-sign-in-cancelled.png"), fullPage: true });
    } finally {
      await browser.close();
    }
  } finally {
    await agent.stop();
  }
});

test("basic mode on the real agent: real volumes, real drives, the agent's own refusals", async (t) => {
  const drives = [
    seededDrive("shuttle-a-job", "Shuttle Job", "/Volumes/Shuttle A"),
    seededDrive("gone-job", MARKUP_NAME, "/Volumes/Gone Drive"),
  ];
  await withAgent(t, { drives }, async ({ page }) => {
    // Start-up: controls enabled, the picker lists the mounted tmpfs volumes.
    await page.waitForSelector('#drives-body tr[data-slug="gone-job"]');
    assert.equal(await page.locator("#create-btn").isEnabled(), true);
    const options = await page.locator("#volume-select option").evaluateAll((list) => list.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [["/Volumes/Card B", "Card B (/Volumes/Card B)"], ["/Volumes/Shuttle A", "Shuttle A (/Volumes/Shuttle A)"]]);

    // Mount states come from the real volumes; markup stays text.
    assert.equal(await page.locator('#drives-body tr[data-slug="shuttle-a-job"] .pill').first().textContent(), "Online");
    assert.equal(await page.locator('#drives-body tr[data-slug="gone-job"] .pill').first().textContent(), "Offline");
    assert.equal(await text(page, '#drives-body tr[data-slug="gone-job"] .project-cell'), MARKUP_NAME);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // Not paired: the pill says so, and every change carries the agent's refusal.
    await waitText(page, "#sync-status-pill", "Cloud Sync Pending");
    assert.equal(await text(page, "#sync-status-detail"),
      "Cloud sync is currently disconnected. Local changes are kept and can sync after reconnect/pairing.");
    await page.fill("#project-name", "New Job");
    await page.selectOption("#volume-select", "/Volumes/Shuttle A");
    await page.click("#create-btn");
    await waitText(page, "#create-error", NOT_PAIRED);
    await waitText(page, "#action-status", "Create failed: " + NOT_PAIRED);
    await page.locator('#drives-body tr[data-slug="shuttle-a-job"] button[data-action=scan]').click();
    await waitText(page, "#action-status", "Scan failed for shuttle-a-job: " + NOT_PAIRED);

    // Export works without pairing. The offline drive was never scanned: no catalog.
    const [bare] = await Promise.all([page.waitForEvent("download"),
      page.locator('#drives-body tr[data-slug="gone-job"] button[data-action=export]').click()]);
    assert.equal(bare.suggestedFilename(), "-img src=x onerror=-window.__injected=1- Job (Gone Drive)-catalog-backup.json");
    const bareBackup = JSON.parse(readFileSync(await bare.path(), "utf8"));
    assert.equal(bareBackup.drive.slug, "gone-job");
    assert.equal(bareBackup.catalog, null);
    await waitText(page, "#action-status", `Backup exported for ${MARKUP_NAME} (Gone Drive), but catalog data is missing. ` +
      "Run Scan now and export again for full offline restore.");
    // The mounted one gets its local catalog from the agent's first scheduled
    // scan (the publish fails, the catalog stays); export carries it.
    await waitForLocalCatalog("shuttle-a-job");
    const [download] = await Promise.all([page.waitForEvent("download"),
      page.locator('#drives-body tr[data-slug="shuttle-a-job"] button[data-action=export]').click()]);
    assert.equal(download.suggestedFilename(), "Shuttle Job (Shuttle A)-catalog-backup.json");
    const backup = JSON.parse(readFileSync(await download.path(), "utf8"));
    assert.equal(backup.drive.slug, "shuttle-a-job");
    assert.equal(backup.catalog.projectTotalBytes, 2048);
    await waitText(page, "#action-status", "Backup exported for Shuttle Job (Shuttle A).");

    // A volume mounted now appears after "Refresh Mounted Volumes".
    volumes.mount("Late Card");
    await page.click("#refresh-volumes-btn");
    await waitText(page, "#action-status", "Mounted volumes refreshed.");
    assert.equal(await page.locator('#volume-select option[value="/Volumes/Late Card"]').count(), 1);
    await page.screenshot({ path: join(SHOTS, "agent-basic.png"), fullPage: true });
  });
});

test("firebase mode on the real agent without web configuration: the incomplete-configuration state", async (t) => {
  await withAgent(t, { env: { ADMIN_AUTH_MODE: "firebase" } }, async ({ page }) => {
    await waitText(page, "#auth-status", "Firebase admin auth is enabled, but Firebase web config is incomplete.");
    assert.equal(await page.locator("#auth-status").getAttribute("class"), "error");
    assert.equal(await page.locator("#create-btn").isDisabled(), true);
    assert.equal(await page.locator("#auth-panel").isVisible(), true);
    assert.equal(await page.locator("#auth-sign-in-btn").isDisabled(), true, "Sign In cannot work");
    assert.match(await page.locator("#auth-sign-in-btn").getAttribute("title"), /^Sign-in is unavailable: the Firebase web config lacks apiKey/);
  });
});

test("firebase mode on a claimed agent without internet: the local offline mode through the agent's cookie", async (t) => {
  const env = { ...FIREBASE_WEB_ENV, CATALOG_OWNER_UID: "uid-operator" };
  const drives = [{ ...seededDrive("owned-job", "Owned Job", "/Volumes/Card B"), ownerUid: "uid-operator" }];
  const agent = new RealAgent({ env: { ...env, CONNECTIVITY_CHECK_URL: WATCH_URL, SCAN_ON_SHUTDOWN: "0" }, drives });
  await agent.start();
  if (!(await agent.catalogServiceAvailable())) {
    t.skip(NO_CATALOG_SERVICE);
    await agent.stop();
    return;
  }
  const browser = await openBrowser();
  try {
    await routeConnectivity(browser.context, false);
    await browser.context.route(SDK_APP_URL, (route) => route.abort("internetdisconnected"));
    await browser.context.route(SDK_AUTH_URL, (route) => route.abort("internetdisconnected"));
    const page = browser.page;
    const apiRequests = [];
    page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/api/")) apiRequests.push(r); });
    await page.goto(AGENT_ORIGIN + "/");
    await page.waitForSelector('#drives-body tr[data-slug="owned-job"]');
    assert.match(await text(page, "#auth-status"), /^Offline local mode enabled \(.+\)\. This works after initial online sign-in\/pairing\./);
    assert.equal(await page.locator("#create-btn").isEnabled(), true);
    assert.equal(await page.locator("#auth-sign-in-btn").isDisabled(), true);
    const cookie = (await browser.context.cookies(AGENT_ORIGIN)).find((c) => c.name === "kd_local_session");
    assert.ok(cookie && cookie.value.length === 43 && cookie.httpOnly && cookie.sameSite === "Strict");
    for (const request of apiRequests) assert.equal(request.headers()["authorization"], undefined);
    await waitText(page, "#sync-status-pill", "Internet Offline");
    assert.deepEqual(browser.errors.map(String), []);
  } catch (error) {
    error.message += "\n--- agent log ---\n" + agent.log();
    throw error;
  } finally {
    await browser.close();
    await agent.stop();
  }
});

test("every drive action on real volumes, with a cloud backend that cannot be reached", async (t) => {
  const secrets = mkdtempSync(join(tmpdir(), "lumora-sa-"));
  try {
    await withAgent(t, { env: unreachableFirebaseEnv(secrets) }, async ({ page }) => {
      await waitText(page, "#sync-status-pill", "Cloud Sync Connected");
      assert.equal(await text(page, "#sync-status-detail"),
        "Firebase sync is active. Changes should publish automatically while internet is available.");
      assert.equal(await text(page, "#drives-body"), "No drives configured yet.");

      // Create on a real tmpfs volume.
      await page.fill("#project-name", "Feature 118");
      await page.selectOption("#volume-select", "/Volumes/Card B");
      await page.click("#create-btn");
      // Firebase cannot be reached, so the publish fails and the drive is
      // kept locally, pending.
      await page.waitForFunction((want) => window.__statusHistory.includes(want),
        "Catalog created locally. Cloud publish is pending and will retry automatically when online.");
      const url = await page.inputValue("#created-url");
      assert.match(url, /^https:\/\/.+\/feature-118/);
      // The agent draws the QR code itself, so it shows without the cloud.
      await page.locator("#created-qr-wrap").waitFor({ state: "visible" });
      assert.match(await page.getAttribute("#created-qr", "src"), /^data:image\/png;base64,/);
      const slug = await page.locator("#drives-body tr").first().getAttribute("data-slug");
      assert.equal(url.split("/").pop(), slug);
      const rowOf = () => page.locator(`#drives-body tr[data-slug="${slug}"]`);
      assert.equal(await rowOf().locator(".pill").first().textContent(), "Online");
      assert.equal(await rowOf().locator(".pill.pending").count(), 1);
      assert.equal(await rowOf().locator(".pill").nth(1).textContent(), "Cloud pending");

      // Copy URL.
      await rowOf().locator("button[data-action=copy]").click();
      await waitText(page, "#action-status", "URL copied.");
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);

      // Rename through the prompt.
      page.once("dialog", (dialog) => dialog.accept("  Feature 118 Final "));
      await rowOf().locator("button[data-action=edit]").click();
      await waitText(page, "#action-status", `Project name updated for ${slug}.`);
      assert.equal(await rowOf().locator(".project-cell").textContent(), "Feature 118 Final");

      // Scan: the catalog is stored, and the failed publish is named with its reason.
      await rowOf().locator("button[data-action=scan]").click();
      await page.waitForFunction((s) => window.__statusHistory.some((t) =>
        t.startsWith(`Scan stored locally for ${s}. Cloud sync is pending and will retry automatically: Firebase publish failed: `)), slug);
      // Scan all adds the same refusal to its outcome.
      await page.click("#scan-all-btn");
      await page.waitForFunction((s) => window.__statusHistory.some((t) =>
        t.startsWith(`Scan all completed. 1 of 1 scans failed: ${s}: Catalog publish failed: Firebase publish failed: `)), slug);

      // Export, delete, import back (again without and with overwrite).
      const [download] = await Promise.all([page.waitForEvent("download"), rowOf().locator("button[data-action=export]").click()]);
      assert.equal(download.suggestedFilename(), "Feature 118 Final (Card B)-catalog-backup.json");
      const backupText = readFileSync(await download.path(), "utf8");
      const backup = JSON.parse(backupText);
      assert.equal(backup.drive.slug, slug);
      assert.equal(typeof backup.catalog, "object");
      assert.notEqual(backup.catalog, null);
      await waitText(page, "#action-status", "Backup exported for Feature 118 Final (Card B).");

      page.once("dialog", (dialog) => dialog.accept());
      await rowOf().locator("button.delete-btn").click();
      await waitText(page, "#action-status", "Deleted Feature 118 Final (Card B).");
      assert.equal(await text(page, "#drives-body"), "No drives configured yet.");

      const choose = async (name, content) => {
        const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-backup-btn")]);
        await chooser.setFiles({ name, mimeType: "application/json", buffer: Buffer.from(content) });
      };
      await choose("feature.json", backupText);
      await waitText(page, "#action-status", "Backup imported for Feature 118 Final.");
      assert.equal(await rowOf().count(), 1);
      await choose("feature.json", backupText);
      await waitText(page, "#action-status", `Import failed: A project with Catalog ID "${slug}" already exists.`);
      await page.check("#import-overwrite");
      await choose("feature.json", backupText);
      await waitText(page, "#action-status", "Backup imported for Feature 118 Final.");
      await choose("broken.json", backupText.slice(0, 40));
      await waitText(page, "#action-status", "Import failed: file is not valid JSON.");

      // The pill follows the agent's pending count.
      await page.reload();
      await page.waitForSelector(`#drives-body tr[data-slug="${slug}"]`);
      assert.equal(await rowOf().locator(".pill.pending").count(), 1);
      await waitText(page, "#sync-status-pill", "Cloud Sync Catching Up");
      assert.match(await text(page, "#sync-status-detail"), /^Firebase sync is active\. /);
      await page.screenshot({ path: join(SHOTS, "agent-drives.png"), fullPage: true });
    });
  } finally {
    rmSync(secrets, { recursive: true, force: true });
  }
});

test("firebase mode on the real agent with a stubbed SDK: signed out, signed in, signed out again", async (t) => {
  const secrets = mkdtempSync(join(tmpdir(), "lumora-sa-"));
  const env = {
    ...unreachableFirebaseEnv(secrets), ...FIREBASE_WEB_ENV,
    // Unsigned emulator tokens are accepted while this is set.
    FIREBASE_AUTH_EMULATOR_HOST: "127.0.0.1:9",
    CONNECTIVITY_CHECK_URL: WATCH_URL, SCAN_ON_SHUTDOWN: "0",
  };
  const drives = [{ ...seededDrive("legacy-job", "Legacy Job", "/Volumes/Shuttle A"), ownerUid: "" }];
  const agent = await new RealAgent({ env, drives }).start();
  const browser = await openBrowser();
  try {
    if (!(await agent.catalogServiceAvailable())) {
      t.skip(NO_CATALOG_SERVICE);
      return;
    }
    await routeConnectivity(browser.context, true);
    await routeSdk(browser.context, AGENT_ORIGIN + "/");
    await browser.context.addInitScript(emulatorTokenScript("lumora-test"));
    const page = browser.page;
    await page.goto(AGENT_ORIGIN + "/");
    await waitText(page, "#auth-status", "Signed out. Sign in to manage drives.");
    assert.equal(await text(page, "#drives-body"), "Sign in to load drives.");
    assert.equal(await page.locator("#create-btn").isDisabled(), true);

    await page.fill("#auth-email", STUB_ACCOUNT.email);
    await page.fill("#auth-password", STUB_ACCOUNT.password);
    await page.click("#auth-sign-in-btn");
    await waitText(page, "#auth-status", "Signed in as " + STUB_ACCOUNT.email);
    // The first signed-in account became the owner and took the unowned drive.
    await page.waitForSelector('#drives-body tr[data-slug="legacy-job"]');
    await page.waitForFunction(() => !document.getElementById("create-btn").disabled, null, { timeout: 60_000 })
      .catch(() => assert.fail("Create Catalog Page stayed disabled for 60 s after sign-in"));
    assert.ok((await page.locator("#volume-select option").count()) >= 2);
    const owner = JSON.parse(readFileSync(join(agent.stateDir, "agent_owner.json"), "utf8"));
    assert.ok(JSON.stringify(owner).includes(STUB_ACCOUNT.uid), "agent_owner.json names the signed-in account: " + JSON.stringify(owner));

    await page.click("#auth-sign-out-btn");
    await waitText(page, "#auth-status", "Signed out. Sign in to manage drives.");
    assert.equal(await text(page, "#drives-body"), "Sign in to load drives.");
    assert.equal(await page.locator("#create-btn").isDisabled(), true);
    await page.screenshot({ path: join(SHOTS, "agent-signed-out.png"), fullPage: true });
    assert.deepEqual(browser.errors.map(String), []);
  } catch (error) {
    error.message += "\n--- agent log ---\n" + agent.log();
    throw error;
  } finally {
    await browser.close();
    await agent.stop();
    rmSync(secrets, { recursive: true, force: true });
  }
});

test("paired with the reference broker: connected, publishing, catching up, revoked", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "lumora-broker-"));
  const broker = await new ReferenceBroker(dir).start();
  try {
    await withAgent(t, {}, async ({ agent, page }) => {
      await pairAgent(broker);
      await page.reload();
      await waitText(page, "#sync-status-pill", "Cloud Sync Connected");
      assert.equal(await text(page, "#sync-status-detail"),
        "Broker sync is active. Changes should publish automatically while internet is available.");

      // A drive created now is published to the broker.
      await page.fill("#project-name", "Broker Job");
      await page.selectOption("#volume-select", "/Volumes/Shuttle A");
      await page.click("#create-btn");
      await waitText(page, "#action-status", "Catalog created successfully.");
      const slug = await page.locator("#drives-body tr").first().getAttribute("data-slug");
      const rowOf = () => page.locator(`#drives-body tr[data-slug="${slug}"]`);
      assert.equal(await rowOf().locator(".pill").nth(1).textContent(), "Cloud available");
      assert.ok(broker.run("drives", "--json").includes(slug));

      // "Scan now" on a drive whose volume went away says it was not scanned.
      const offlinePath = volumes.mount("Offline Card", { "notes.txt": "x" });
      await page.fill("#project-name", "Offline Job");
      await page.fill("#custom-path", offlinePath);
      await page.click("#create-btn");
      await waitText(page, "#action-status", "Catalog created successfully.");
      const offlineSlug = await page.locator('#drives-body tr:has-text("Offline Job")').getAttribute("data-slug");
      execFileSync("umount", ["-l", offlinePath]);
      volumes.mounted = volumes.mounted.filter((p) => p !== offlinePath);
      rmSync(offlinePath, { recursive: true, force: true });
      await page.locator(`#drives-body tr[data-slug="${offlineSlug}"] button[data-action=scan]`).click();
      await waitText(page, "#action-status",
        `Scan skipped for ${offlineSlug}: the drive is offline. Connect ${offlinePath} and scan again.`);
      await page.waitForFunction((s) => document.querySelector(`#drives-body tr[data-slug="${s}"] .pill`)?.textContent === "Offline", offlineSlug);

      // Broker gone and the drive changed: the scan keeps its catalog locally,
      // the publish waits, and the pill counts it.
      await broker.stop();
      appendFileSync("/Volumes/Shuttle A/dailies/day1/clip.txt", "more");
      await rowOf().locator("button[data-action=scan]").click();
      const storedLocally = `Scan stored locally for ${slug}. Cloud sync is pending and will retry automatically: `;
      await page.waitForFunction((want) => document.getElementById("action-status").textContent.startsWith(want), storedLocally);
      // The reason is the agent's own, the same on the line and in the row.
      const unreachable = (await agentDrive(slug)).lastCloudPublishError;
      assert.match(unreachable, /^Could not reach broker sync endpoint: /);
      // The publish retry may have met the same refusal again meanwhile: only
      // curl's connect time differs between the attempts.
      assert.equal(sameAttempt(await text(page, "#action-status")),
        sameAttempt(storedLocally + unreachable));
      assert.match((await (await fetch(AGENT_ORIGIN + "/api/session", { headers: { Authorization: basicAuthHeader() } })).json())
        .remoteSync.brokerLastError, /^Could not reach broker sync endpoint: /);
      await page.reload();
      await waitText(page, "#sync-status-pill", "Cloud Sync Catching Up");
      assert.deepEqual(await pillShows(page), { text: "Cloud Sync Catching Up", ...PILL_PENDING });
      assert.equal(await rowOf().locator(".pill.pending").textContent(), "Cloud pending");
      assert.equal(sameAttempt(await rowOf().locator(".cloud-detail").textContent()), sameAttempt(unreachable));
      assert.equal(await text(page, "#sync-status-detail"),
        "Broker sync is active. 1 catalog(s) are queued and will publish automatically.");
      await page.screenshot({ path: join(SHOTS, "agent-broker-pending.png"), fullPage: true });

      // Back, but the device was revoked: the pill shows the agent's reason.
      broker.run("revoke", "--owner", ADMIN_USER);
      await broker.start();
      await page.reload();
      await waitText(page, "#sync-status-pill", "Cloud Sync Pending");
      const session = await (await fetch(AGENT_ORIGIN + "/api/session", { headers: { Authorization: basicAuthHeader() } })).json();
      assert.equal(session.remoteSync.enabled, false);
      const reason = String(session.remoteSync.brokerLastError || "").trim();
      assert.equal(await text(page, "#sync-status-detail"), reason ||
        "Cloud sync is currently disconnected. Local changes are kept and can sync after reconnect/pairing.");
    });
  } finally {
    await broker.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// Polls the agent until `check(drive)` holds for the drive `slug`.
async function waitForAgentDrive(slug, check, what) {
  let drive;
  for (const deadline = Date.now() + 30000; Date.now() < deadline;) {
    drive = await agentDrive(slug);
    if (drive && check(drive)) return drive;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert.fail(`${slug}: ${what}; the agent has ${JSON.stringify(drive)}`);
}

test("the broker refusing uploads: the drive waits with the broker's reason until the agent's retry gets through", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "lumora-broker-"));
  const broker = await new ReferenceBroker(dir).start();
  const REFUSAL = "Uploads are paused while storage is moved.";
  try {
    // The shortest retry period the agent allows.
    await withAgent(t, { env: { PENDING_PUBLISH_RETRY_SECONDS: "10" } }, async ({ page }) => {
      await pairAgent(broker);
      broker.run("refuse-uploads", "--owner", ADMIN_USER, "--detail", REFUSAL);
      // The page's own clock: its 15 s watchdog runs when the test says.
      await page.clock.install();
      await page.reload();
      await waitText(page, "#sync-status-pill", "Cloud Sync Connected");

      await page.fill("#project-name", "Paused Job");
      await page.selectOption("#volume-select", "/Volumes/Card B");
      await page.click("#create-btn");
      await waitText(page, "#action-status",
        "Catalog created locally. Cloud publish is pending and will retry automatically when online.");
      const slug = await page.locator("#drives-body tr").first().getAttribute("data-slug");
      const rowOf = () => page.locator(`#drives-body tr[data-slug="${slug}"]`);
      // The broker's own words, unchanged.
      const reason = REFUSAL;
      assert.equal((await agentDrive(slug)).lastCloudPublishError, reason);
      assert.equal(await rowOf().locator(".pill.pending").textContent(), "Cloud pending");
      assert.equal(await rowOf().locator(".cloud-detail").textContent(), reason);
      const brokerRow = () => JSON.parse(broker.run("drives", "--json")).find((d) => d.slug === slug);
      assert.equal(brokerRow().hasCatalog, false);

      // A scan asked for now is stored and waits with the same words.
      await rowOf().locator("button[data-action=scan]").click();
      await waitText(page, "#action-status", `Scan stored locally for ${slug}. Cloud sync is pending and will retry automatically: ${reason}`);
      assert.equal(await page.locator("#action-status").getAttribute("class"), "status-line");

      await page.clock.runFor(15000);
      await waitText(page, "#sync-status-pill", "Cloud Sync Catching Up");
      assert.deepEqual(await pillShows(page), { text: "Cloud Sync Catching Up", ...PILL_PENDING });
      assert.equal(await text(page, "#sync-status-detail"),
        "Broker sync is active. 1 catalog(s) are queued and will publish automatically.");
      await page.screenshot({ path: join(SHOTS, "agent-broker-refusing.png"), fullPage: true });

      // Accepted again: the agent's own retry publishes, and the page's
      // next check says so.
      broker.run("refuse-uploads", "--owner", ADMIN_USER, "--off");
      const published = await waitForAgentDrive(slug, (d) => !d.cloudPublishPending, "still pending after uploads were accepted");
      assert.equal(published.lastCloudPublishError, "");
      assert.equal(brokerRow().hasCatalog, true);
      await page.clock.runFor(15000);
      await waitText(page, "#sync-status-pill", "Cloud Sync Connected");
      assert.deepEqual(await pillShows(page), { text: "Cloud Sync Connected", ...PILL_ONLINE });
      await waitText(page, "#action-status", "All pending local catalogs are now available online.");
      await page.click("#scan-all-btn");
      await waitText(page, "#action-status", "Scan all completed.");
      assert.equal(await rowOf().locator(".pill").nth(1).textContent(), "Cloud available");
      assert.match(await rowOf().locator(".cloud-detail").textContent(), /^Published /);
    });
  } finally {
    await broker.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

test("internet offline: the agent's connectivity check at a closed port, then answering again", async (t) => {
  const PROBE_PORT = 8791;
  const probeUrl = `http://127.0.0.1:${PROBE_PORT}/generate_204`;
  let server;
  try {
    await withAgent(t, { env: { CONNECTIVITY_CHECK_URL: probeUrl } }, async ({ page }) => {
      const config = await (await fetch(AGENT_ORIGIN + "/auth-config", { headers: { Authorization: basicAuthHeader() } })).json();
      assert.equal(config.internetWatchUrl, probeUrl);
      await page.clock.install();
      await page.reload();
      await waitText(page, "#sync-status-pill", "Internet Offline");
      assert.deepEqual(await pillShows(page), { text: "Internet Offline", ...PILL_OFFLINE });
      assert.equal(await text(page, "#sync-status-detail"),
        "Local catalogs remain available. Cloud sync will resume when internet returns.");
      assert.equal(await page.locator("#open-online-btn").isHidden(), true);
      await page.screenshot({ path: join(SHOTS, "agent-internet-offline.png"), fullPage: true });

      // The address answers: the next check finds the internet back and asks
      // the agent (not paired) for the rest.
      let probes = 0;
      server = createServer((req, res) => { probes += 1; res.writeHead(204); res.end(); });
      await new Promise((resolve) => server.listen(PROBE_PORT, "127.0.0.1", resolve));
      await page.clock.runFor(15000);
      await waitText(page, "#sync-status-pill", "Cloud Sync Pending");
      assert.equal(probes, 1);
      assert.deepEqual(await pillShows(page), { text: "Cloud Sync Pending", ...PILL_PENDING });
      await waitText(page, "#action-status", "Internet restored. Open Lumora Online to review synced updates.");
      assert.equal(await page.locator("#open-online-btn").isVisible(), true);
    });
  } finally {
    server?.close();
  }
});

test("firebase mode, the sign-in SDK cannot load: the loader's error until the agent is claimed, then the local offline mode", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "lumora-broker-"));
  const broker = await new ReferenceBroker(dir).start();
  const LOADER_ERROR = `Failed to fetch dynamically imported module: ${SDK_APP_URL}`;
  const sdkRequests = [];
  const refuseSdk = async (context) => {
    for (const url of [SDK_APP_URL, SDK_AUTH_URL]) {
      await context.route(url, (route) => { sdkRequests.push(url); return route.abort("internetdisconnected"); });
    }
  };
  const options = {
    env: FIREBASE_WEB_ENV, basicCredentials: false, setup: refuseSdk,
    // On a volume that is not mounted: never scanned, so nothing waits to publish.
    drives: [{ ...seededDrive("sdk-job", "SDK Job", "/Volumes/Gone Drive"), ownerUid: "uid-operator" }],
  };
  try {
    await withAgent(t, options, async ({ page }) => {
      // Nobody has claimed the agent yet: no way in, and the page says why.
      await waitText(page, "#create-error", LOADER_ERROR);
      assert.deepEqual(sdkRequests.sort(), [SDK_APP_URL, SDK_AUTH_URL]);
      assert.equal(await page.locator("#auth-panel").isVisible(), true);
      assert.equal(await text(page, "#auth-status"), "");
      assert.equal(await page.locator("#create-btn").isDisabled(), true);
      assert.equal(await text(page, "#drives-body"), "");
      await waitText(page, "#sync-status-pill", "Sync Status Unavailable");
      assert.deepEqual(await pillShows(page), { text: "Sync Status Unavailable", ...PILL_PENDING });
      assert.equal(await text(page, "#sync-status-detail"), "Sign in is required.");
      await page.screenshot({ path: join(SHOTS, "agent-sdk-failed-unclaimed.png"), fullPage: true });

      // Paired (and so claimed) through the reference broker: the same
      // failure now falls back to the agent's local session.
      await pairAgent(broker, "uid-operator");
      await page.reload();
      await page.waitForSelector('#drives-body tr[data-slug="sdk-job"]');
      assert.equal(await text(page, "#auth-status"), `Offline local mode enabled (${LOADER_ERROR}). This works after initial ` +
        "online sign-in/pairing. Local catalogs stay available and cloud sync resumes automatically when online.");
      assert.equal(await page.locator("#auth-status").getAttribute("class"), "");
      assert.equal(await text(page, "#create-error"), "");
      assert.equal(await page.locator("#create-btn").isEnabled(), true);
      await waitText(page, "#sync-status-pill", "Cloud Sync Connected");
      assert.deepEqual(await pillShows(page), { text: "Cloud Sync Connected", ...PILL_ONLINE });
      await page.screenshot({ path: join(SHOTS, "agent-sdk-failed-offline-mode.png"), fullPage: true });
    });
  } finally {
    await broker.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

async function runningScans() {
  const answer = await fetch(AGENT_ORIGIN + "/api/scans", { headers: { Authorization: basicAuthHeader() } });
  return (await answer.json()).scans;
}

test("a running scan shows its progress in its row, and Cancel stops it with nothing changed", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "lumora-scan-progress-"));
  const broker = await new ReferenceBroker(dir).start();
  const gate = heldProbe(dir);
  const files = { "dailies/clip.mov": "m".repeat(500) };
  for (let i = 0; i < 12; i += 1) files[`day${i}/take.bin`] = "t".repeat(1000);
  const volume = volumes.mount("Long Shuttle", files);
  try {
    await withAgent(t, { env: { FFPROBE_PATH: gate.probe } }, async ({ agent, page }) => {
      await pairAgent(broker);
      const created = await fetch(AGENT_ORIGIN + "/api/drives", {
        method: "POST", headers: { Authorization: basicAuthHeader(), "Content-Type": "application/json" },
        body: JSON.stringify({ projectName: "Long Job", volumePath: volume }),
      });
      assert.equal(created.status, 200);
      const slug = (await created.json()).drive.slug;
      const stored = () => ({
        drives: readFileSync(join(agent.stateDir, "drives.json")),
        catalog: readFileSync(join(agent.stateDir, "catalogs", `${slug}.json.gz`)),
        broker: broker.run("catalog", "--owner", ADMIN_USER, "--slug", slug),
        brokerDrives: broker.run("drives", "--json"),
      });

      // The page's own clock: its polls run when the test says.
      const scanPolls = [];
      page.on("request", (request) => { if (request.url().endsWith("/api/scans")) scanPolls.push(request.url()); });
      await page.clock.install();
      const atLoad = scanPolls.length;
      await page.reload();
      const rowOf = () => page.locator(`#drives-body tr[data-slug="${slug}"]`);
      await rowOf().waitFor();
      // From here on the page's timers run only when the test says.
      await page.clock.pauseAt(new Date(Date.now() + 5000));
      // The page's poll timer (its own state) tells whether a poll is due.
      const pollScheduled = () => page.evaluate(() => scanPollTimer !== undefined);
      await page.waitForFunction(() => scanPollTimer === undefined);
      await page.clock.runFor(5000);
      assert.equal(await pollScheduled(), false);
      assert.equal(scanPolls.length, atLoad + 1, "one look at the running scans on load, none while nothing runs");

      writeFileSync(join(volume, "day0", "second.bin"), "s".repeat(20));  // a finished scan would store it
      // A changed video is probed again (an unchanged one's codec is remembered).
      writeFileSync(join(volume, "dailies", "clip.mov"), "n".repeat(600));
      const before = stored();
      gate.hold();
      await rowOf().locator("button[data-action=scan]").click();
      await waitText(page, "#action-status", `Starting scan for ${slug}...`);
      for (const deadline = Date.now() + 30000; ;) {
        const scans = await runningScans();
        if (scans.length === 1 && scans[0].phase === "probingCodec") break;
        if (Date.now() > deadline) assert.fail(`the scan never reached its codec probe: ${JSON.stringify(scans)}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      await page.clock.runFor(1000);
      const counts = rowOf().locator(".scan-progress .scan-counts");
      await counts.waitFor();
      assert.match(await counts.textContent(),
        /^Probing the codec \u00b7 about 100% \u00b7 14 files in 14 folders \u00b7 12\.62 KB \u00b7 \d+:\d\d$/);
      assert.equal(await rowOf().locator(".scan-progress progress").evaluate((bar) => bar.value), 1);
      assert.equal(await rowOf().locator("button[data-action=scan]").isDisabled(), true);
      await page.screenshot({ path: join(SHOTS, "agent-scan-progress.png"), fullPage: true });

      await rowOf().locator("button[data-action=cancel-scan]").click();
      await waitText(page, "#action-status", `Cancelling the scan of ${slug}...`);
      assert.equal(await rowOf().locator("button[data-action=cancel-scan]").textContent(), "Cancelling...");
      assert.equal((await runningScans())[0].cancelRequested, true);
      await gate.release();
      await waitText(page, "#action-status", `Scan cancelled for ${slug}: nothing was changed.`);
      assert.equal(await page.locator("#action-status").getAttribute("class"), "status-line");
      assert.deepEqual(stored(), before);

      // The next poll finds nothing running: the bar goes, and polling stops.
      await page.clock.runFor(1000);
      await page.waitForFunction((s) => scanPollTimer === undefined &&
        !document.querySelector(`#drives-body tr[data-slug="${s}"] .scan-progress`), slug);
      const polls = scanPolls.length;
      await page.clock.runFor(10000);
      assert.equal(await pollScheduled(), false);
      assert.equal(scanPolls.length, polls);
      assert.equal(await rowOf().locator("button[data-action=scan]").isEnabled(), true);
    });
  } finally {
    await broker.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});

// ---- Verified media ---------------------------------------------------------
// The C4 id of `bytes`: "c4" and the SHA-512 digest in base58, padded to 90.
function c4Id(bytes) {
  const alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  let n = BigInt("0x" + createHash("sha512").update(bytes).digest("hex"));
  let out = "";
  while (n > 0n) {
    out = alphabet[Number(n % 58n)] + out;
    n /= 58n;
  }
  return "c4" + out.padStart(88, "1");
}

// One generation (and its chain) in `card`/ascmhl listing `files`
// ({path, size, xxh64}), written by "OffloadTool" on 2026-12-01.
function writeGeneration(card, files) {
  const name = card.split("/").pop();
  const created = "2026-12-01T10:15:00+00:00";
  const hashes = files.map((f) => `    <hash>\n      <path size="${f.size}">${f.path}</path>\n` +
    `      <xxh64 action="original" hashdate="${created}">${f.xxh64}</xxh64>\n    </hash>\n`).join("");
  const generation = `<?xml version="1.0" encoding="UTF-8"?>\n<hashlist version="2.0" xmlns="urn:ASC:MHL:v2.0">\n` +
    `  <creatorinfo>\n    <creationdate>${created}</creationdate>\n    <hostname>dit-cart</hostname>\n` +
    `    <tool version="2.1">OffloadTool</tool>\n  </creatorinfo>\n` +
    `  <processinfo>\n    <process>transfer</process>\n  </processinfo>\n  <hashes>\n${hashes}  </hashes>\n</hashlist>\n`;
  const file = `0001_${name}_2026-12-01_101500Z.mhl`;
  mkdirSync(join(card, "ascmhl"), { recursive: true });
  writeFileSync(join(card, "ascmhl", file), generation);
  writeFileSync(join(card, "ascmhl", "ascmhl_chain.xml"),
    `<?xml version="1.0" encoding="UTF-8"?>\n<ascmhldirectory xmlns="urn:ASC:MHL:DIRECTORY:v2.0">\n` +
    `  <hashlist sequencenr="1">\n    <path>${file}</path>\n    <c4>${c4Id(generation)}</c4>\n  </hashlist>\n` +
    `</ascmhldirectory>\n`);
}

const xxh64Of = (path) => execFileSync("xxhsum", ["-H64", path]).toString().split(/\s+/)[0];

test("verified media: each card's seal and completeness in its row, Verify with progress and Cancel", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "lumora-verify-"));
  const broker = await new ReferenceBroker(dir).start();
  const volume = volumes.mount("Card Set", { "A002R2EC/Clips/a.mov": "a".repeat(3000), "A002R2EC/Clips/b.mov": "b".repeat(2000),
    "B003/big.mov": "" });
  const card = join(volume, "A002R2EC");
  writeGeneration(card, [
    { path: "Clips/a.mov", size: 3000, xxh64: xxh64Of(join(card, "Clips/a.mov")) },
    { path: "Clips/b.mov", size: 2000, xxh64: xxh64Of(join(card, "Clips/b.mov")) },
    { path: "Clips/c.mov", size: 5, xxh64: "0123456789abcdef" },
  ]);
  // A sparse file far larger than a verify reads before it is cancelled.
  const big = 32 * 2 ** 30;
  truncateSync(join(volume, "B003", "big.mov"), big);
  writeGeneration(join(volume, "B003"), [{ path: "big.mov", size: big, xxh64: "0123456789abcdef" }]);
  try {
    await withAgent(t, {}, async ({ page }) => {
      await pairAgent(broker);
      const created = await fetch(AGENT_ORIGIN + "/api/drives", {
        method: "POST", headers: { Authorization: basicAuthHeader(), "Content-Type": "application/json" },
        body: JSON.stringify({ projectName: "Cards", volumePath: volume }),
      });
      assert.equal(created.status, 200);
      const slug = (await created.json()).drive.slug;
      await page.reload();
      const rowOf = () => page.locator(`#drives-body tr[data-slug="${slug}"]`);
      const marks = rowOf().locator(".verify-marks .verify-mark");
      await page.waitForFunction((s) => document.querySelectorAll(
        `#drives-body tr[data-slug="${s}"] .verify-marks .verify-mark`).length === 2, slug);
      assert.deepEqual(await marks.allTextContents(), [
        "A002R2EC: 3 files sealed 2026-12-01 by OffloadTool; 1 missing",
        "B003: 1 file sealed 2026-12-01 by OffloadTool; all present",
      ]);
      assert.equal(await marks.first().getAttribute("class"), "verify-mark verify-bad");
      assert.equal(await marks.last().getAttribute("class"), "verify-mark");

      const verify = rowOf().locator("button[data-action=verify]");
      assert.equal(await verify.isVisible(), true);
      await verify.click();
      await waitText(page, "#action-status", `Verifying the hashes of ${slug}...`);
      const counts = rowOf().locator(".scan-progress .scan-counts");
      await counts.waitFor();
      assert.match(await counts.textContent(),
        /^Verifying hashes \u00b7 \d+% \u00b7 [0-3] of 4 files \u00b7 .+ of 34\.36 GB \u00b7 \d+:\d\d$/);
      const scans = await runningScans();
      assert.equal(scans.length, 1);
      assert.equal(scans[0].phase, "verifyingHashes");
      assert.equal(scans[0].bytesTotal, 3000 + 2000 + 5 + big);
      await page.screenshot({ path: join(SHOTS, "agent-verify-progress.png"), fullPage: true });

      await rowOf().locator("button[data-action=cancel-scan]").click();
      await waitText(page, "#action-status", `Cancelling the verify of ${slug}...`);
      await waitText(page, "#action-status", `Verify cancelled for ${slug}: nothing was kept.`);
      await page.waitForFunction((s) => !document.querySelector(`#drives-body tr[data-slug="${s}"] .scan-progress`), slug);
      assert.deepEqual(await marks.allTextContents(), [
        "A002R2EC: 3 files sealed 2026-12-01 by OffloadTool; 1 missing",
        "B003: 1 file sealed 2026-12-01 by OffloadTool; all present",
      ]);
    });
  } finally {
    await broker.stop();
    rmSync(dir, { recursive: true, force: true });
  }
});
