// Admin page behaviour in a real browser against a stand-in agent
// (lib/stub_agent.mjs): sign-in states, sync pill states, failure texts and
// the per-row actions with answers the test chooses.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { openBrowser, routeConnectivity } from "./lib/browser.mjs";
import { StubAgent, makeDrive, LOCAL_SESSION } from "./lib/stub_agent.mjs";
import { routeSdk, STUB_ACCOUNT, SDK_APP_URL, SDK_AUTH_URL, vendorSdkModules } from "./lib/firebase_stub.mjs";

const SHOTS = join(process.env.LUMORA_BINARY_DIR || "/tmp", "tests", "browser", "screenshots");
mkdirSync(SHOTS, { recursive: true });

// One stub agent and one fresh browser per test. `setup(stub, context)` runs
// before the page is opened.
// With `clock`, the page's clock is installed and paused before the page
// loads: its timers run only when the test moves time with runFor.
async function withPage(setup, body, { online = true, open = true, clock = false } = {}) {
  const stub = await new StubAgent().start();
  const browser = await openBrowser();
  try {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: stub.origin });
    const connectivity = await routeConnectivity(browser.context, online);
    // Every state of the action status line, so a test sees a message even
    // when a busy machine lets it vanish before the test looks.
    await browser.context.addInitScript(() => {
      window.__statusLog = [];
      window.__statusSeen = 0;
      document.addEventListener("DOMContentLoaded", () => {
        const line = document.getElementById("action-status");
        new MutationObserver(() => window.__statusLog.push([line.textContent, line.className]))
          .observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
      });
    });
    if (setup) await setup(stub, browser.context);
    if (clock) {
      await browser.page.clock.install({ time: CLOCK_START });
      await browser.page.clock.pauseAt(CLOCK_START + 1000);
    }
    if (open) await browser.page.goto(stub.origin + "/");
    await body({ stub, page: browser.page, context: browser.context, connectivity, errors: browser.errors });
    assert.deepEqual(browser.errors.map(String), [], "the page raised no script error");
  } finally {
    await browser.close();
    await stub.stop();
  }
}

const text = (page, selector) => page.locator(selector).textContent();
const status = (page) => page.locator("#action-status");
const row = (page, slug) => page.locator(`#drives-body tr[data-slug="${slug}"]`);

// Waits until the action status line shows `message` (after what earlier
// calls saw), in the colour of `tone` when given.
async function expectStatus(page, message, tone) {
  const shown = await page.waitForFunction(([m]) => {
    for (let i = window.__statusSeen; i < window.__statusLog.length; i += 1) {
      if (window.__statusLog[i][0] === m) {
        window.__statusSeen = i + 1;
        return window.__statusLog[i];
      }
    }
    return false;
  }, [message], { timeout: 20000 })
    .then((handle) => handle.jsonValue())
    .catch(async () => assert.fail(`action status is "${await text(page, "#action-status")}", want "${message}"; ` +
      `it showed ${JSON.stringify(await page.evaluate(() => window.__statusLog.map(([t]) => t)))}`));
  if (tone) assert.equal(shown[1], `status-line ${tone}`.trim());
}

// Waits for a condition of the test's own side (the stub's request log).
async function waitUntil(condition, what, timeoutMs = 20000) {
  for (const deadline = Date.now() + timeoutMs; !condition();) {
    if (Date.now() > deadline) assert.fail(`waited ${timeoutMs} ms for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Holds the stub's answers to requests that `matches(req)` until released.
function holdRequests(stub, matches) {
  const held = [];
  const original = stub.handle.bind(stub);
  stub.handle = (req, res) => {
    if (!matches(req)) return original(req, res);
    return new Promise((resolve) => held.push(() => resolve(original(req, res))));
  };
  return {
    count: () => held.length,
    release() { while (held.length) held.shift()(); },
  };
}

// Answers requests that `matches(req)` with `status` and the JSON `payload`.
function answerWith(stub, matches, status, payload) {
  const original = stub.handle.bind(stub);
  stub.handle = (req, res) => {
    if (!matches(req)) return original(req, res);
    stub.requests.push({ method: req.method, path: new URL(req.url, "http://stub").pathname, headers: req.headers });
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(payload));
  };
}

const CLOCK_START = Date.parse("2026-03-02T09:00:00Z");

async function waitForPill(page, label) {
  await page.waitForFunction((l) => document.getElementById("sync-status-pill").textContent === l, label, { timeout: 10000 })
    .catch(async () => assert.fail(`sync pill is "${await text(page, "#sync-status-pill")}", want "${label}"`));
}

const ADMIN_CONTROLS = ["#create-btn", "#refresh-volumes-btn", "#scan-all-btn", "#import-backup-btn", "#import-backup-file", "#import-overwrite"];
async function controlsEnabled(page) {
  const states = await Promise.all(ADMIN_CONTROLS.map((s) => page.locator(s).isEnabled()));
  if (states.every(Boolean)) return true;
  if (states.every((s) => !s)) return false;
  assert.fail("admin controls are not enabled or disabled together: " + states.join(","));
}

// ---------------------------------------------------------------------------

test("no volumes and no drives: the empty states, and create refuses before sending", async () => {
  await withPage(null, async ({ stub, page }) => {
    await waitForPill(page, "Cloud Sync Connected");
    assert.equal(await text(page, "#drives-body"), "No drives configured yet.");
    assert.equal(await page.locator("#drives-body td").getAttribute("colspan"), "11");
    const option = page.locator("#volume-select option");
    assert.equal(await option.count(), 1);
    assert.equal(await option.textContent(), "No mounted volumes found");
    assert.equal(await option.getAttribute("value"), "");

    await page.click("#create-btn");
    assert.equal(await text(page, "#create-error"), "Project name is required.");
    await page.fill("#project-name", "Northwind 118");
    await page.fill("#custom-path", "   ");
    await page.click("#create-btn");
    assert.equal(await text(page, "#create-error"), "Select a mounted volume or enter a custom path.");
    assert.equal(stub.apiCalls("POST", "/api/drives").length, 0);
    // Basic mode: the browser's own credentials only, no header from the script.
    assert.ok(stub.requests.length >= 4);
    assert.ok(stub.requests.every((r) => r.headers.authorization === undefined));
    assert.ok(stub.requests.filter((r) => r.path.startsWith("/api/")).every((r) => r.headers["content-type"] === "application/json"));
    await page.screenshot({ path: join(SHOTS, "empty.png"), fullPage: true });
    // The form grid falls to one column below 820px.
    const columns = () => page.locator("#create-panel .grid").evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(" ").length);
    assert.equal(await columns(), 2);
    await page.setViewportSize({ width: 700, height: 900 });
    assert.equal(await columns(), 1);
  });
});

test("the volume watch reloads the picker every 10 s and on focus, and ignores failures", async () => {
  await withPage((stub) => { stub.volumes = [{ name: "Card B", path: "/Volumes/Card B" }]; }, async ({ stub, page }) => {
    await page.waitForSelector("#volume-select option[value='/Volumes/Card B']", { state: "attached" });
    stub.volumes = [{ name: "Card B", path: "/Volumes/Card B" }, { name: "Shuttle A", path: "/Volumes/Shuttle A" }];
    await page.clock.runFor(9000);
    assert.equal(await page.locator("#volume-select option").count(), 1);
    await page.clock.runFor(1000);
    await page.waitForSelector("#volume-select option[value='/Volumes/Shuttle A']", { state: "attached" });
    assert.equal(stub.apiCalls("GET", "/api/mounted-volumes").every((r) => r.search === ""), true);
    stub.failVolumes = true;
    const calls = stub.apiCalls("GET", "/api/mounted-volumes").length;
    await page.clock.runFor(10000);
    await waitUntil(() => stub.apiCalls("GET", "/api/mounted-volumes").length > calls, "the failing volume reload");
    await page.evaluate(() => new Promise((r) => window.queueMicrotask(r)));
    assert.equal(await text(page, "#action-status"), "");
    assert.equal(await text(page, "#create-error"), "");
    assert.equal(await page.locator("#volume-select option").count(), 2);
    assert.equal(await page.locator("#volume-roots-note").isHidden(), true);
    stub.failVolumes = false;
    stub.volumes = [];
    stub.volumeRoots = ["/Volumes", "/media/alice", "/run/media/alice"];
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => document.getElementById("volume-select").value === "");
    assert.equal(await text(page, "#volume-select"), "No mounted volumes found");
    // An empty picker says where the agent looked.
    assert.equal(await text(page, "#volume-roots-note"),
      "No volume is mounted in /Volumes, /media/alice, /run/media/alice. Connect a drive, or enter its path below.");
    assert.equal(await page.locator("#volume-roots-note").isVisible(), true);
    // "Refresh Mounted Volumes" asks the agent to list the volumes itself.
    await page.click("#refresh-volumes-btn");
    await expectStatus(page, "Mounted volumes refreshed.", "success");
    assert.equal(stub.apiCalls("GET", "/api/mounted-volumes").at(-1).search, "?refresh=1");
  }, { clock: true });
});

test("create: the result block with the offline QR note, cleared form, reloaded table", async () => {
  await withPage((stub) => { stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }]; }, async ({ stub, page }) => {
    await page.waitForSelector("#volume-select option[value='/Volumes/Shuttle A']", { state: "attached" });
    await page.fill("#project-name", "  Northwind 118  ");
    await page.check("#include-hidden");
    await page.click("#create-btn");
    await expectStatus(page, "Catalog created successfully.", "success");
    const sent = JSON.parse(stub.apiCalls("POST", "/api/drives")[0].body);
    assert.deepEqual(sent, { projectName: "Northwind 118", volumePath: "/Volumes/Shuttle A", includeHidden: true });
    assert.ok(await page.locator("#create-result").isVisible());
    assert.equal(await page.inputValue("#created-url"), "https://catalogs.lumora.test/d/northwind-118-x1");
    assert.ok(await page.locator("#created-qr-wrap").isHidden());
    assert.equal(await page.locator("#created-qr").getAttribute("src"), null);
    // Online, the hosted admin makes the label: no offline note.
    await page.waitForFunction(() => document.getElementById("created-qr-note").textContent ===
      "Open Lumora Online to generate the QR label for this drive.");
    assert.equal(await page.inputValue("#project-name"), "");
    assert.equal(await page.isChecked("#include-hidden"), false);
    assert.equal(await text(page, `#drives-body tr[data-slug="northwind-118-x1"] .project-cell`), "Northwind 118");

    await page.click("#copy-url-btn");
    await expectStatus(page, "Catalog URL copied.", "success");
    assert.equal(await text(page, "#copy-url-btn"), "Copied");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://catalogs.lumora.test/d/northwind-118-x1");

    // A custom path wins over the picker; the agent's refusal reaches both lines.
    await page.fill("#project-name", "Second");
    await page.fill("#custom-path", " /Volumes/Elsewhere ");
    await page.click("#create-btn");
    await expectStatus(page, "Create failed: Selected path is not an available directory.", "error");
    assert.equal(await text(page, "#create-error"), "Selected path is not an available directory.");
    assert.equal(JSON.parse(stub.apiCalls("POST", "/api/drives")[1].body).volumePath, "/Volumes/Elsewhere");
    assert.ok(await page.locator("#create-btn").isEnabled());
  });
});

test("create while cloud sync is pending keeps the notice until the next message", async () => {
  await withPage((stub) => {
    stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }];
    stub.session.remoteSync.enabled = false;
  }, async ({ page, context }) => {
    await page.waitForSelector("#volume-select option[value='/Volumes/Shuttle A']", { state: "attached" });
    await page.fill("#project-name", "Pending Job");
    await page.click("#create-btn");
    await expectStatus(page, "Catalog created locally. Cloud publish is pending and will retry automatically when online.");
    await page.clock.runFor(10000);
    assert.equal(await text(page, "#action-status"),
      "Catalog created locally. Cloud publish is pending and will retry automatically when online.");
    // A non-persistent message vanishes after 3.2 s, not before.
    await page.click("#refresh-volumes-btn");
    await expectStatus(page, "Mounted volumes refreshed.", "success");
    await page.waitForFunction(() => document.getElementById("action-status").textContent === "Mounted volumes refreshed.");
    await page.clock.runFor(3100);
    assert.equal(await text(page, "#action-status"), "Mounted volumes refreshed.");
    await page.clock.runFor(200);
    assert.equal(await text(page, "#action-status"), "");
    assert.equal(await status(page).getAttribute("class"), "status-line");
  }, { clock: true });
});

test("a table with drives in several states", async () => {
  await withPage((stub) => {
    stub.drives = [
      makeDrive("alpha-1", { projectName: "Alpha Feature", cloudAvailableOnline: true, lastCloudPublishAt: "2026-03-01T10:00:00+00:00", lastScanAt: "2026-03-01T10:00:00+00:00", includeHidden: true }),
      makeDrive("beta-2", { projectName: "Beta Docs", isOnline: false, cloudPublishPending: true, lastCloudPublishError: "Catalog publish failed: broker unreachable", lastScanAt: "not a date" }),
      makeDrive("gamma-3", { projectName: "Gamma Spot", cloudPublishPending: true }),
      makeDrive("delta-4", { projectName: "Delta Promo", qrDataUrl: QR_PNG }),
    ];
  }, async ({ page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="delta-4"]');
    const cells = async (slug) => (await row(page, slug).locator("td").allTextContents()).map((t) => t.replace(/\s+/g, " ").trim());
    const alpha = await cells("alpha-1");
    assert.equal(alpha[1], "Alpha Feature");
    assert.equal(alpha[2], "/Volumes/alpha-1Include hidden: Yes");
    assert.match(alpha[3], /^OnlineCloud availablePublished .*2026/);
    assert.match(alpha[4], /2026/);
    // Catalogued size, files and free space (unknown here), then the address.
    assert.deepEqual(alpha.slice(5, 8), ["\u2014", "\u2014", "\u2014"]);
    assert.equal(alpha[8], "https://catalogs.lumora.test/d/alpha-1");
    await waitForPill(page, "Cloud Sync Connected");
    assert.doesNotMatch(alpha[9], /QR unavailable offline/, "online, no offline note");
    const beta = await cells("beta-2");
    assert.equal(beta[3], "OfflineCloud pendingCatalog publish failed: broker unreachable");
    assert.equal(beta[4], "not a date");
    assert.equal((await cells("gamma-3"))[3], "OnlineCloud pendingWaiting to upload this local catalog when cloud sync is reachable.");
    assert.equal((await cells("delta-4"))[3], "OnlineCloud status unknownRun Scan now to publish this catalog to cloud.");
    assert.equal((await cells("delta-4"))[4], "Never");
    assert.equal(await row(page, "beta-2").locator(".pill.offline").textContent(), "Offline");
    assert.equal(await row(page, "beta-2").locator(".pill.pending").textContent(), "Cloud pending");
    const link = row(page, "alpha-1").locator("a");
    assert.equal(await link.getAttribute("target"), "_blank");
    assert.match(await link.getAttribute("rel"), /noopener/);
    assert.equal(await row(page, "alpha-1").locator("button.delete-btn").getAttribute("aria-label"), "Delete Alpha Feature (alpha-1)");
    assert.equal(await row(page, "delta-4").locator("button.qr-thumb img").getAttribute("alt"), "QR for delta-4");
    const colour = (locator) => locator.evaluate((e) => getComputedStyle(e).color);
    assert.equal(await colour(row(page, "alpha-1").locator(".pill.online").first()), "rgb(123, 232, 251)");
    assert.equal(await colour(row(page, "beta-2").locator(".pill.offline")), "rgb(255, 159, 155)");
    assert.equal(await colour(row(page, "beta-2").locator(".pill.pending")), "rgb(255, 231, 166)");
    assert.equal(await colour(row(page, "delta-4").locator(".pill.unknown")), "rgb(200, 215, 228)");
    await page.screenshot({ path: join(SHOTS, "drives.png"), fullPage: true });

    // The QR dialog: open, download under the cleaned project name, close by Escape and by the veil.
    await row(page, "delta-4").locator("button.qr-thumb").click();
    assert.ok(await page.locator("#qr-modal").isVisible());
    assert.equal(await text(page, "#qr-modal-title"), "Delta Promo");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#qr-modal-download-btn")]);
    assert.equal(download.suggestedFilename(), "Delta Promo.png");
    await expectStatus(page, "QR image download started.", "success");
    await page.click("#qr-modal-copy-btn");
    await expectStatus(page, "QR image copied to clipboard.", "success");
    await page.keyboard.press("Escape");
    assert.ok(await page.locator("#qr-modal").isHidden());
    assert.notEqual(await page.evaluate(() => getComputedStyle(document.body).overflow), "hidden");
    await row(page, "delta-4").locator("button.qr-thumb").click();
    await page.mouse.click(5, 5);
    assert.ok(await page.locator("#qr-modal").isHidden());
  });
});

// A 1x1 PNG.
const QR_PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

test("markup in a project name stays text in the table, the prompt and the confirmation", async () => {
  const name = `<img src=x onerror="window.__injected=1">&amp;<b>bold</b>`;
  await withPage((stub) => {
    stub.drives = [makeDrive("evil-1", { projectName: name }),
      makeDrive("evil-2", { publicUrl: "javascript:window.__injected=2", qrDataUrl: "javascript:window.__injected=3" })];
  }, async ({ page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="evil-2"]');
    // Addresses that are not web addresses or inline images are shown inert.
    const link = row(page, "evil-2").locator("td.url-cell a");
    assert.equal(await link.textContent(), "javascript:window.__injected=2");
    assert.equal(await link.getAttribute("href"), null);
    await link.click();
    assert.equal(await row(page, "evil-2").locator("button.qr-thumb").count(), 0);
    assert.equal(await text(page, '#drives-body tr[data-slug="evil-1"] .project-cell'), name);
    assert.equal(await page.locator("#drives-body img, #drives-body b").count(), 0);
    const dialogs = [];
    page.on("dialog", (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
    await row(page, "evil-1").locator("button[data-action=delete]").click();
    await row(page, "evil-1").locator("button[data-action=edit]").click();
    assert.equal(dialogs[0], `Delete "${name} (evil-1)"?\n\nThis will delete the catalog and cannot be undone.`);
    assert.equal(dialogs[1], "Enter new project name:");
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });
});

// Each outcome of "Scan now" in the words that say what happened: a drive
// that is offline was not scanned, and a catalog stored while the cloud
// could not be reached waits for its upload, with the reason.
test("row actions: the scan outcomes, each in its own words", async () => {
  const cases = [
    { slug: "one", want: "Scan completed for one.", tone: "success" },
    { slug: "two", set: "deferScan", want: "Scan completed locally for two. Cloud sync will retry when online." },
    { slug: "three", set: "failScan",
      want: "Scan stored locally for three. Cloud sync is pending and will retry automatically: broker unreachable" },
    { slug: "four", set: "offlineScan",
      want: "Scan skipped for four: the drive is offline. Connect /Volumes/four and scan again." },
    { slug: "five", set: "brokenScan", tone: "error",
      want: "Scan failed for five: Cannot read drive contents at /Volumes/five. Grant Lumora Agent access to this drive and retry." },
  ];
  await withPage((stub) => {
    stub.drives = cases.map((c) => makeDrive(c.slug, { volumePath: "/Volumes/" + c.slug }));
    for (const c of cases) if (c.set) stub[c.set].add(c.slug);
  }, async ({ stub, page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="five"]');
    for (const c of cases) {
      await row(page, c.slug).locator("button[data-action=scan]").click();
      await expectStatus(page, c.want, c.tone);
      assert.ok(await row(page, c.slug).locator("button[data-action=scan]").isEnabled(), c.slug);
      assert.equal(stub.apiCalls("POST", `/api/drives/${c.slug}/scan`).length, 1, c.slug);
    }
    assert.notEqual(await text(page, '#drives-body tr[data-slug="one"] td:nth-child(5)'), "Never");
  });
});

test("a scan with unreadable folders and a create whose first scan was not stored say so", async () => {
  const FIRST_SCAN = "The first scan could not be stored: cannot write catalogs/x.json.gz: No space left on device. " +
    "The drive is registered; run Scan now once that is fixed.";
  await withPage((stub) => {
    stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }];
    stub.drives = [makeDrive("one")];
    answerWith(stub, (req) => req.method === "POST" && req.url === "/api/drives/one/scan", 200, {
      slug: "one", status: "online", changed: true, projectTotalBytes: 10, updatedAt: "2026-03-02T09:00:00+00:00",
      codec: "Unknown", unreadableFolderCount: 2, unreadableFolders: ["/Volumes/one/a", "/Volumes/one/b"],
      warning: "2 folders could not be read: /Volumes/one/a, /Volumes/one/b",
    });
    answerWith(stub, (req) => req.method === "POST" && req.url === "/api/drives", 200, {
      drive: makeDrive("full-1", { projectName: "Full" }), firstScanError: FIRST_SCAN,
    });
  }, async ({ page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="one"]');
    await row(page, "one").locator("button[data-action=scan]").click();
    await expectStatus(page, "Scan completed for one, but 2 folders could not be read: /Volumes/one/a, /Volumes/one/b.", "error");
    await page.waitForSelector("#volume-select option[value='/Volumes/Shuttle A']", { state: "attached" });
    await page.fill("#project-name", "Full");
    await page.click("#create-btn");
    await expectStatus(page, "Catalog page created. " + FIRST_SCAN, "error");
  });
});

test("scan all: starts and ends with its texts; failed scans are added to them, pending syncs still counted", async () => {
  await withPage((stub) => {
    stub.drives = [makeDrive("one"), makeDrive("two"), makeDrive("three")];
  }, async ({ stub, page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="three"]');
    const NOT_PAIRED = "This local agent is not paired for cloud sync. Reconnect this device from Settings.";
    answerWith(stub, (req) => req.method === "POST" && /\/api\/drives\/(one|three)\/scan$/.test(req.url), 409, { detail: NOT_PAIRED });
    await page.click("#scan-all-btn");
    await expectStatus(page, "Starting full scan...");
    await expectStatus(page, "Starting full scan... 3 of 3 done.");
    await expectStatus(page, `Scan all completed. 2 of 3 scans failed: one: ${NOT_PAIRED}; three: ${NOT_PAIRED}`, "error");
    assert.equal(stub.apiCalls("POST").filter((r) => r.path.endsWith("/scan")).length, 3);
    stub.handle = StubAgent.prototype.handle.bind(stub);
    await page.click("#scan-all-btn");
    await expectStatus(page, "Starting full scan...");
    await expectStatus(page, "Scan all completed.", "success");
    stub.deferScan.add("one");
    stub.deferScan.add("two");
    await page.click("#scan-all-btn");
    await expectStatus(page, "Scan all completed locally (2 pending cloud sync).");
    stub.failScan.add("three");
    await page.click("#scan-all-btn");
    await expectStatus(page, "Scan all completed locally (2 pending cloud sync). 1 of 3 scans failed: " +
      "three: Catalog publish failed: broker unreachable", "error");
    assert.ok(await page.locator("#scan-all-btn").isEnabled());
    answerWith(stub, (req) => req.method === "GET" && req.url === "/api/drives", 500, { detail: "Agent failure" });
    await page.click("#scan-all-btn");
    await expectStatus(page, "Scan all failed: Agent failure", "error");
    assert.ok(await page.locator("#scan-all-btn").isEnabled());
  });
});

test("rename: cancel, unchanged and empty send nothing; a new name is sent trimmed", async () => {
  await withPage((stub) => { stub.drives = [makeDrive("job-7", { projectName: "Job Seven" })]; }, async ({ stub, page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="job-7"]');
    const answers = [null, "  Job Seven  ", "   ", "  Job Eight "];
    const defaults = [];
    page.on("dialog", (dialog) => {
      defaults.push(dialog.defaultValue());
      const answer = answers.shift();
      return answer === null ? dialog.dismiss() : dialog.accept(answer);
    });
    const edit = () => row(page, "job-7").locator("button[data-action=edit]").click();
    await edit();
    await edit();
    await edit();
    await expectStatus(page, "Project name cannot be empty.", "error");
    assert.equal(stub.apiCalls("PATCH").length, 0);
    await edit();
    await expectStatus(page, "Project name updated for job-7.", "success");
    assert.deepEqual(stub.apiCalls("PATCH").map((r) => JSON.parse(r.body)), [{ projectName: "Job Eight" }]);
    assert.equal(await text(page, '#drives-body tr[data-slug="job-7"] .project-cell'), "Job Eight");
    assert.deepEqual(defaults, ["Job Seven", "Job Seven", "Job Seven", "Job Seven"]);
  });
});

test("delete: cancel sends nothing, confirm deletes and reloads", async () => {
  await withPage((stub) => { stub.drives = [makeDrive("old-1", { projectName: "Old Job" }), makeDrive("keep-2")]; }, async ({ stub, page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="old-1"]');
    let accept = false;
    page.on("dialog", (dialog) => (accept ? dialog.accept() : dialog.dismiss()));
    await row(page, "old-1").locator("button.delete-btn").click();
    assert.equal(stub.apiCalls("DELETE").length, 0);
    accept = true;
    await row(page, "old-1").locator("button.delete-btn").click();
    await expectStatus(page, "Deleted Old Job (old-1).", "success");
    assert.equal(await row(page, "old-1").count(), 0);
    assert.equal(await row(page, "keep-2").count(), 1);
  });
});

test("copy URL writes the public address and flips the label for a moment", async () => {
  await withPage((stub) => { stub.drives = [makeDrive("copy-1")]; }, async ({ page }) => {
    const button = row(page, "copy-1").locator("button[data-action=copy]");
    await button.click();
    await expectStatus(page, "URL copied.", "success");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "https://catalogs.lumora.test/d/copy-1");
    assert.equal(await button.textContent(), "Copied");
    await page.clock.runFor(1500);
    assert.equal(await button.textContent(), "Copy URL");
  }, { clock: true });
});

test("export saves the backup member under the cleaned project name", async () => {
  const catalog = { slug: "exp-1", root: { name: "/", children: [] }, updatedAt: "2026-03-01T10:00:00+00:00" };
  await withPage((stub) => {
    stub.drives = [makeDrive("exp-1", { projectName: "Acme: Spot/Cut 2", catalog }), makeDrive("bare-2", { projectName: "" })];
  }, async ({ page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="bare-2"]');
    const [download] = await Promise.all([page.waitForEvent("download"),
      row(page, "exp-1").locator("button[data-action=export]").click()]);
    assert.equal(download.suggestedFilename(), "Acme- Spot-Cut 2 (exp-1)-catalog-backup.json");
    const raw = readFileSync(await download.path(), "utf8");
    const saved = JSON.parse(raw);
    assert.equal(saved.schemaVersion, 1);
    assert.equal(saved.drive.slug, "exp-1");
    assert.deepEqual(saved.catalog, catalog);
    assert.ok(raw.startsWith('{\n  "schemaVersion": 1'), "indented by two spaces");
    await expectStatus(page, "Backup exported for Acme: Spot/Cut 2 (exp-1).", "success");

    const [bare] = await Promise.all([page.waitForEvent("download"),
      row(page, "bare-2").locator("button[data-action=export]").click()]);
    assert.equal(bare.suggestedFilename(), "Catalog-catalog-backup.json");
    await expectStatus(page,
      "Backup exported for bare-2 (bare-2), but catalog data is missing. Run Scan now and export again for full offline restore.");
  });
});

test("CSV lists and report of a drive, CSV of a search, and one label sheet of the ticked drives", async () => {
  await withPage((stub) => {
    stub.drives = [
      makeDrive("csv-1", { projectName: "Northwind", hasLocalCatalog: true, fileNameFull: "Northwind-Caf\u00e9-files.csv" }),
      makeDrive("new-2", { projectName: "Never Scanned" }),
      makeDrive("csv-3", { projectName: "Third", hasLocalCatalog: true }),
      makeDrive("nourl-4", { projectName: "No Address", publicUrl: "" }),
    ];
    stub.searchResults = [{ slug: "csv-1", projectName: "Northwind", volumeName: "Card A", isMounted: true,
      path: "/A001/clip.mov", name: "clip.mov", kind: "file", sizeBytes: 10 }];
  }, async ({ stub, page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="nourl-4"]');
    // Only drives with a stored catalog offer the list.
    assert.equal(await row(page, "new-2").locator("button[data-action=export-csv]").count(), 0);
    const [list] = await Promise.all([page.waitForEvent("download"),
      row(page, "csv-1").locator("button[data-action=export-csv]").click()]);
    assert.equal(list.suggestedFilename(), "Northwind-Caf\u00e9-files.csv", "the agent's full file name");
    assert.equal(readFileSync(await list.path(), "utf8"), "files of csv-1\r\n");
    await expectStatus(page, "File list exported for Northwind.", "success");
    const [plain] = await Promise.all([page.waitForEvent("download"),
      row(page, "csv-3").locator("button[data-action=export-csv]").click()]);
    assert.equal(plain.suggestedFilename(), "csv-3-files.csv");
    assert.equal(await row(page, "new-2").locator("button[data-action=report]").count(), 0);
    const [report] = await Promise.all([page.waitForEvent("download"),
      row(page, "csv-3").locator("button[data-action=report]").click()]);
    assert.equal(report.suggestedFilename(), "csv-3-report-a4.pdf");
    assert.equal(readFileSync(await report.path(), "utf8"), "%PDF-stub report csv-3 a4");
    await expectStatus(page, "Report download started for Third.", "success");

    // The label sheet: nothing ticked, nothing to print; drives without an
    // address cannot be ticked; the sheet follows the table's order.
    assert.equal(await page.locator("#print-selected-labels-btn").isDisabled(), true);
    assert.equal(await row(page, "nourl-4").locator("input.label-pick").count(), 0);
    await row(page, "csv-3").locator("input.label-pick").check();
    await row(page, "csv-1").locator("input.label-pick").check();
    assert.equal(await text(page, "#label-sheet-note"), "2 drives selected for the label sheet.");
    assert.equal(await row(page, "csv-1").locator("input.label-pick").getAttribute("aria-label"), "Label sheet: Northwind");
    const [sheet] = await Promise.all([page.waitForEvent("download"), page.click("#print-selected-labels-btn")]);
    assert.equal(sheet.suggestedFilename(), "Sheet-labels-a4.pdf");
    assert.equal(readFileSync(await sheet.path(), "utf8"), "%PDF-stub a4 csv-1,csv-3");
    await expectStatus(page, "Label sheet download started for 2 drives.", "success");
    // Ticks survive a reload of the table; a drive that went away is dropped.
    stub.drives = stub.drives.filter((d) => d.slug !== "csv-3");
    await page.evaluate(() => loadDrives());
    await page.waitForFunction(() => !document.querySelector('#drives-body tr[data-slug="csv-3"]'));
    assert.equal(await row(page, "csv-1").locator("input.label-pick").isChecked(), true);
    assert.equal(await text(page, "#label-sheet-note"), "1 drive selected for the label sheet.");
    // A refusal names the drive.
    stub.drives = stub.drives.filter((d) => d.slug !== "csv-1");
    await page.click("#print-selected-labels-btn");
    await expectStatus(page, "Label sheet failed: Drive not found: csv-1", "error");

    // A search's matches, all of them, as one list.
    assert.equal(await page.locator("#catalog-search-export-btn").isHidden(), true);
    await page.fill("#catalog-search-input", "clip");
    await page.locator("#catalog-search-export-btn").waitFor({ state: "visible" });
    const [matches] = await Promise.all([page.waitForEvent("download"), page.click("#catalog-search-export-btn")]);
    assert.equal(matches.suggestedFilename(), "search-matches-files.csv");
    assert.equal(readFileSync(await matches.path(), "utf8"), "matches of clip\r\n");
    await expectStatus(page, "Search matches exported.", "success");
    assert.equal(stub.apiCalls("GET", "/api/search/export.csv").at(-1).search, "?q=clip");
    await page.screenshot({ path: join(SHOTS, "admin-exports-and-label-sheet.png"), fullPage: true });
  });
});

test("import: a valid file, a file that is not JSON, and the overwrite box", async () => {
  const backup = { schemaVersion: 1, drive: { slug: "restored-9", projectName: "Restored Nine" }, catalog: null };
  await withPage((stub) => { stub.drives = []; }, async ({ stub, page }) => {
    await page.waitForSelector("#drives-body td.empty-row");
    const choose = async (name, content) => {
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#import-backup-btn")]);
      await chooser.setFiles({ name, mimeType: "application/json", buffer: Buffer.from(content) });
    };
    await choose("restored.json", JSON.stringify(backup));
    await expectStatus(page, "Backup imported for Restored Nine.", "success");
    assert.deepEqual(JSON.parse(stub.apiCalls("POST", "/api/drives/import")[0].body), { backup, overwriteExisting: false });
    assert.equal(await row(page, "restored-9").count(), 1);
    assert.equal(await page.inputValue("#import-backup-file"), "", "chooser cleared");

    await choose("notes.txt", "this is { not json");
    await expectStatus(page, "Import failed: file is not valid JSON.", "error");
    assert.equal(stub.apiCalls("POST", "/api/drives/import").length, 1);
    assert.equal(await page.inputValue("#import-backup-file"), "");

    await choose("restored.json", JSON.stringify(backup));
    await expectStatus(page, 'Import failed: A project with Catalog ID "restored-9" already exists.', "error");
    await page.check("#import-overwrite");
    await choose("restored.json", JSON.stringify(backup));
    await expectStatus(page, "Backup imported for Restored Nine.", "success");
    assert.equal(JSON.parse(stub.apiCalls("POST", "/api/drives/import")[2].body).overwriteExisting, true);
  });
});

test("cloud sync complete names the first drive and counts the others", async () => {
  await withPage((stub) => {
    stub.drives = [makeDrive("a-1", { projectName: "First", cloudPublishPending: true }),
      makeDrive("b-2", { projectName: "", cloudPublishPending: true }), makeDrive("c-3")];
  }, async ({ stub, page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="c-3"]');
    for (const drive of stub.drives) Object.assign(drive, { cloudPublishPending: false, cloudAvailableOnline: true });
    // The table load shows the line; the scan's own message follows it at once.
    await page.evaluate(() => {
      window.__statusHistory = [];
      const line = document.getElementById("action-status");
      new MutationObserver(() => window.__statusHistory.push([line.textContent, line.className]))
        .observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
    });
    await row(page, "c-3").locator("button[data-action=scan]").click();
    await expectStatus(page, "Scan completed for c-3.", "success");
    const history = await page.evaluate(() => window.__statusHistory);
    assert.ok(history.some(([t, c]) => t === "Cloud sync complete: First (+1 more) is now available online." &&
      c === "status-line success"), JSON.stringify(history));
  });
});

test("sync pill: connected, catching up, pending with the broker's error, unavailable", async () => {
  await withPage(null, async ({ stub, page }) => {
    await waitForPill(page, "Cloud Sync Connected");
    assert.equal(await page.locator("#sync-status-pill").getAttribute("class"), "pill online");
    assert.equal(await text(page, "#sync-status-detail"),
      "Broker sync is active. Changes should publish automatically while internet is available.");
    assert.ok(await page.locator("#open-online-btn").isVisible());

    stub.session = { remoteSync: { enabled: true, mode: "firebase" }, cloudPublish: { pendingCount: 2.7 } };
    await page.clock.runFor(15000);
    await waitForPill(page, "Cloud Sync Catching Up");
    assert.equal(await page.locator("#sync-status-pill").getAttribute("class"), "pill pending");
    assert.equal(await text(page, "#sync-status-detail"),
      "Firebase sync is active. 2 catalog(s) are queued and will publish automatically.");

    stub.session = { remoteSync: { enabled: true, mode: "other" }, cloudPublish: { pendingCount: -3 } };
    await page.clock.runFor(15000);
    await waitForPill(page, "Cloud Sync Connected");
    await expectStatus(page, "All pending local catalogs are now available online.", "success");
    assert.match(await text(page, "#sync-status-detail"), /^Cloud sync is active\./);

    stub.session = { remoteSync: { enabled: false, mode: "broker", brokerLastError: "  Device pairing was revoked by the broker.  " } };
    await page.clock.runFor(15000);
    await waitForPill(page, "Cloud Sync Pending");
    assert.equal(await text(page, "#sync-status-detail"), "Device pairing was revoked by the broker.");
    stub.session = { remoteSync: { enabled: false } };
    await page.clock.runFor(15000);
    await page.waitForFunction(() => document.getElementById("sync-status-detail").textContent.startsWith("Cloud sync is currently disconnected."));

    stub.handle = ((original) => (req, res) => {
      if (req.url === "/api/session") { res.writeHead(503, { "Content-Type": "application/json" }); res.end('{"detail":"Agent is busy."}'); return; }
      return original(req, res);
    })(stub.handle.bind(stub));
    await page.clock.runFor(15000);
    await waitForPill(page, "Sync Status Unavailable");
    assert.equal(await text(page, "#sync-status-detail"), "Agent is busy.");
    assert.ok(await page.locator("#open-online-btn").isVisible());
  }, { clock: true });
});

test("sync pill: internet offline and restored through the routed connectivity check", async () => {
  await withPage(null, async ({ stub, page, context, connectivity }) => {
    await waitForPill(page, "Internet Offline");
    assert.equal(await page.locator("#sync-status-pill").getAttribute("class"), "pill offline");
    assert.equal(await page.locator("#sync-status-pill").evaluate((e) => getComputedStyle(e).color), "rgb(255, 182, 178)");
    assert.equal(await text(page, "#sync-status-detail"),
      "Local catalogs remain available. Cloud sync will resume when internet returns.");
    assert.ok(await page.locator("#open-online-btn").isHidden());
    assert.equal(stub.apiCalls("GET", "/api/session").length, 0, "no session call while offline");

    connectivity.reachable = true;
    stub.session.cloudPublish.pendingCount = 3;
    await page.clock.runFor(15000);
    await waitForPill(page, "Cloud Sync Catching Up");
    await expectStatus(page, "Internet restored. Cloud sync is catching up 3 pending catalog(s).");
    connectivity.reachable = false;
    await page.clock.runFor(15000);
    await waitForPill(page, "Internet Offline");
    connectivity.reachable = true;
    stub.session.cloudPublish.pendingCount = 0;
    await page.clock.runFor(15000);
    await waitForPill(page, "Cloud Sync Connected");
    // Both the catch-up and the restored line apply; the restored one wins.
    await expectStatus(page, "Internet restored. Open Lumora Online to review synced updates.");

    await context.route("https://admin.lumora.test/", (route) =>
      route.fulfill({ status: 200, contentType: "text/html", body: "<title>hosted admin</title>" }));
    const [popup] = await Promise.all([context.waitForEvent("page"), page.click("#open-online-btn")]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), "https://admin.lumora.test/");
    assert.equal(await popup.evaluate(() => window.opener), null);
    await popup.close();
  }, { online: false, clock: true });
});

test("a 500 from /auth-config: the load error, controls disabled, watchdog running", async () => {
  let builtInProbes = 0;
  await withPage(async (stub, context) => {
    stub.authConfigStatus = 500;
    // Without /auth-config the page probes its built-in address.
    await context.route("https://www.gstatic.com/generate_204", (route) => {
      builtInProbes += 1;
      return route.fulfill({ status: 204, body: "" });
    });
  }, async ({ stub, page }) => {
    await page.waitForFunction(() => document.getElementById("create-error").textContent !== "");
    assert.equal(await text(page, "#create-error"), "Unable to load auth config (500).");
    assert.equal(await controlsEnabled(page), false);
    await waitForPill(page, "Cloud Sync Connected");
    assert.equal(builtInProbes, 1);
    assert.equal(stub.apiCalls("GET", "/api/drives").length, 0);
    assert.ok(await page.locator("#auth-panel").isHidden());
  });
});

test("the volume picker keeps the operator's choice across reloads and says when it vanished", async () => {
  const shuttle = { name: "Shuttle A", path: "/Volumes/Shuttle A" };
  const card = { name: "Card B", path: "/Volumes/Card B" };
  await withPage((stub) => { stub.volumes = [shuttle, card]; }, async ({ stub, page }) => {
    await page.waitForSelector("#volume-select option[value='/Volumes/Card B']", { state: "attached" });
    await page.selectOption("#volume-select", card.path);
    // The 10 s watch and a focus rebuild the list; the choice stays.
    stub.volumes = [{ name: "Alpha", path: "/Volumes/Alpha" }, shuttle, card];
    await page.clock.runFor(11000);
    await page.waitForSelector("#volume-select option[value='/Volumes/Alpha']", { state: "attached" });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await waitUntil(() => stub.apiCalls("GET", "/api/mounted-volumes").length >= 3, "the reload on focus");
    assert.equal(await page.inputValue("#volume-select"), card.path);
    await page.fill("#project-name", "Second Drive Job");
    await page.click("#create-btn");
    await expectStatus(page, "Catalog created successfully.", "success");
    assert.equal(JSON.parse(stub.apiCalls("POST", "/api/drives")[0].body).volumePath, card.path);

    // The chosen volume is unplugged: nothing is chosen for the operator, and the form says why.
    await page.selectOption("#volume-select", card.path);
    stub.volumes = [shuttle];
    await page.clock.runFor(10000);
    await page.waitForFunction(() => document.getElementById("create-error").textContent !== "");
    assert.equal(await text(page, "#create-error"),
      "The selected volume Card B (/Volumes/Card B) is no longer mounted. Select a volume again.");
    assert.equal(await page.inputValue("#volume-select"), "");
    assert.equal(await page.locator("#volume-select option").first().textContent(), "Select a mounted volume");
    const calls = stub.apiCalls("GET", "/api/mounted-volumes").length;
    await page.clock.runFor(10000);
    await waitUntil(() => stub.apiCalls("GET", "/api/mounted-volumes").length > calls, "the next volume reload");
    await page.waitForFunction(() => document.getElementById("volume-select").value === "");
    await page.fill("#project-name", "Wrong Drive Job");
    await page.click("#create-btn");
    assert.equal(await text(page, "#create-error"), "Select a mounted volume or enter a custom path.");
    assert.equal(stub.apiCalls("POST", "/api/drives").length, 1, "nothing created on another drive");
  }, { clock: true });
});

test("a progress message stays while its action runs, also when another message came and went", async () => {
  await withPage((stub) => {
    stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }];
    stub.drives = [makeDrive("one")];
  }, async ({ stub, page }) => {
    await page.waitForSelector('#drives-body tr[data-slug="one"]');
    const held = holdRequests(stub, (req) => req.method === "POST");
    await page.fill("#project-name", "Long Job");
    await page.click("#create-btn");
    await expectStatus(page, "Creating catalog page...");
    await waitUntil(() => held.count() === 1, "the create request");
    await page.clock.runFor(60000);
    assert.equal(await text(page, "#action-status"), "Creating catalog page...");
    // A short message meanwhile vanishes; the running action's line returns.
    await row(page, "one").locator("button[data-action=copy]").click();
    await expectStatus(page, "URL copied.", "success");
    await page.clock.runFor(3300);
    assert.equal(await text(page, "#action-status"), "Creating catalog page...");
    await row(page, "one").locator("button[data-action=scan]").click();
    await expectStatus(page, "Starting scan for one...");
    await waitUntil(() => held.count() === 2, "the scan request");
    await page.clock.runFor(60000);
    assert.equal(await text(page, "#action-status"), "Starting scan for one...");
    held.release();
    await expectStatus(page, "Scan completed for one.", "success");
    await page.clock.runFor(3300);
    assert.equal(await text(page, "#action-status"), "");
  }, { clock: true });
});

test("a create whose table reload fails reports the create, then the reload failure", async () => {
  await withPage((stub) => { stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }]; }, async ({ stub, page }) => {
    await page.waitForSelector("#drives-body td.empty-row");
    answerWith(stub, (req) => req.method === "GET" && req.url === "/api/drives", 503, { detail: "Agent is busy." });
    await page.fill("#project-name", "Only Once");
    await page.click("#create-btn");
    await expectStatus(page, "Catalog created successfully, but the drive list could not be reloaded: Agent is busy.", "error");
    assert.equal(await text(page, "#create-error"), "");
    assert.ok(await page.locator("#create-result").isVisible());
    assert.equal(await page.inputValue("#created-url"), "https://catalogs.lumora.test/d/only-once-x1");
    assert.equal(await page.inputValue("#project-name"), "", "the form is cleared: nothing invites a second create");
  });
});

test("field errors read as fields and problems, not as JSON", async () => {
  await withPage((stub) => { stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }]; stub.drives = [makeDrive("one")]; },
    async ({ stub, page }) => {
      await page.waitForSelector('#drives-body tr[data-slug="one"]');
      answerWith(stub, (req) => req.method === "POST" && req.url === "/api/drives", 422, { detail: [
        { loc: ["body", "projectName"], msg: "String should have at most 200 characters", type: "string_too_long" },
        { loc: ["body", "includeHidden"], msg: "Input should be a valid boolean", type: "bool_type" },
      ] });
      await page.fill("#project-name", "x".repeat(201));
      await page.click("#create-btn");
      const readable = "Project name: String should have at most 200 characters; Include hidden files: Input should be a valid boolean";
      await expectStatus(page, "Create failed: " + readable, "error");
      assert.equal(await text(page, "#create-error"), readable);
      answerWith(stub, (req) => req.method === "PATCH", 422, { detail: [{ loc: ["body"], msg: "JSON decode error", type: "json_invalid" }] });
      page.once("dialog", (dialog) => dialog.accept("New Name"));
      await row(page, "one").locator("button[data-action=edit]").click();
      await expectStatus(page, "Project rename failed for one: JSON decode error", "error");
    });
});

test("offline, rows and the result block say the QR is unavailable; paths wrap only between names", async () => {
  await withPage((stub) => {
    stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }];
    stub.drives = [makeDrive("long-1", { volumePath: "/Volumes/NorthwindPicturesShuttle/Dailies/CameraOriginals" })];
  }, async ({ page, connectivity }) => {
    await waitForPill(page, "Internet Offline");
    await page.waitForFunction(() => document.querySelector("#drives-body .qr-missing")?.textContent === "QR unavailable offline");
    await page.fill("#project-name", "Offline Job");
    await page.click("#create-btn");
    await expectStatus(page, "Catalog created successfully.", "success");
    assert.equal(await text(page, "#created-qr-note"),
      "QR preview is unavailable in local offline mode. Use hosted admin while online to generate QR labels.");

    await page.setViewportSize({ width: 700, height: 900 });
    // Every line of the path starts after a "/" or a space.
    const breaks = await row(page, "long-1").locator(".volume-path").evaluate((element) => {
      const range = document.createRange();
      const starts = [];
      let text = "";
      let lastTop;
      for (const node of element.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        for (let i = 0; i < node.data.length; i += 1) {
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const top = range.getBoundingClientRect().top;
          if (lastTop !== undefined && top > lastTop + 2) starts.push(text.length);
          lastTop = top;
          text += node.data[i];
        }
      }
      return { text, before: starts.map((at) => text[at - 1]) };
    });
    assert.equal(breaks.text, "/Volumes/NorthwindPicturesShuttle/Dailies/CameraOriginals");
    assert.ok(breaks.before.length > 0, "the narrow column wraps the path");
    assert.ok(breaks.before.every((c) => c === "/" || c === " "), "wrapped inside a name: " + JSON.stringify(breaks));
  }, { online: false });
});

// ---- firebase mode ---------------------------------------------------------

function firebaseStub(extra) {
  return async (stub, context) => {
    stub.mode = "firebase";
    stub.volumes = [{ name: "Shuttle A", path: "/Volumes/Shuttle A" }];
    stub.drives = [makeDrive("fb-1", { projectName: "Signed Job" })];
    if (extra) await extra(stub, context);
  };
}

test("firebase: signed out, sign-in errors, signed in with a bearer token, signed out again", async () => {
  await withPage(firebaseStub(async (stub, context) => { await routeSdk(context, stub.origin + "/"); }), async ({ stub, page }) => {
    await page.waitForFunction(() => document.getElementById("auth-status").textContent === "Signed out. Sign in to manage drives.");
    assert.ok(await page.locator("#auth-panel").isVisible());
    assert.equal(await controlsEnabled(page), false);
    assert.equal(await text(page, "#drives-body"), "Sign in to load drives.");
    assert.equal(await page.evaluate(() => window.__stubAuth.persistence), "LOCAL");
    assert.deepEqual(await page.evaluate(() => window.__stubAppOptions),
      { apiKey: "k", authDomain: "d", projectId: "p", appId: "a" });
    assert.equal(stub.requests.filter((r) => r.path.startsWith("/api/")).length, 0,
      "nothing is sent without a token");
    await page.screenshot({ path: join(SHOTS, "signed-out.png"), fullPage: true });

    await page.click("#auth-sign-in-btn");
    assert.equal(await text(page, "#auth-status"), "Email and password are required.");
    assert.equal(await page.locator("#auth-status").getAttribute("class"), "error");
    await page.fill("#auth-email", STUB_ACCOUNT.email);
    await page.fill("#auth-password", "wrong");
    await page.press("#auth-password", "Enter");
    await page.waitForFunction(() => document.getElementById("auth-status").textContent.includes("invalid-credential"));

    await page.fill("#auth-email", "  " + STUB_ACCOUNT.email + " ");
    await page.fill("#auth-password", STUB_ACCOUNT.password);
    await page.click("#auth-sign-in-btn");
    await page.waitForFunction(() => document.getElementById("auth-status").textContent === "Signed in as operator@lumora.test");
    await page.waitForSelector('#drives-body tr[data-slug="fb-1"]');
    assert.equal(await page.inputValue("#auth-password"), "");
    assert.equal(await controlsEnabled(page), true);
    const apiCalls = stub.requests.filter((r) => r.path.startsWith("/api/"));
    assert.ok(apiCalls.length >= 2);
    for (const call of apiCalls) assert.equal(call.headers.authorization, "Bearer stub-id-token-uid-operator");

    await page.click("#auth-sign-out-btn");
    await page.waitForFunction(() => document.getElementById("auth-status").textContent === "Signed out. Sign in to manage drives.");
    assert.equal(await text(page, "#drives-body"), "Sign in to load drives.");
    assert.equal(await controlsEnabled(page), false);
  });
});

test("firebase: incomplete web configuration, with and without the offline mode", async () => {
  await withPage(firebaseStub((stub) => { stub.firebaseWebConfig = { apiKey: " ", authDomain: "d", projectId: "p", appId: "a" }; }),
    async ({ stub, page }) => {
      await page.waitForFunction(() => document.getElementById("auth-status").textContent !== "");
      assert.equal(await text(page, "#auth-status"), "Firebase admin auth is enabled, but Firebase web config is incomplete.");
      assert.equal(await page.locator("#auth-status").getAttribute("class"), "error");
      assert.equal(await controlsEnabled(page), false);
      // Sign In and Sign Out cannot work: disabled, and they say why.
      for (const id of ["#auth-sign-in-btn", "#auth-sign-out-btn", "#auth-email", "#auth-password"]) {
        assert.equal(await page.locator(id).isDisabled(), true, id);
        assert.equal(await page.locator(id).getAttribute("title"),
          "Sign-in is unavailable: the Firebase web config lacks apiKey.", id);
      }
      assert.equal(stub.apiCalls("GET", "/api/drives").length, 0);
    });
  await withPage(firebaseStub((stub) => { stub.firebaseWebConfig = { authDomain: "d", projectId: "p", appId: "a" }; stub.localOfflineAuthAvailable = true; }),
    async ({ stub, page }) => {
      await page.waitForSelector('#drives-body tr[data-slug="fb-1"]');
      assert.equal(await text(page, "#auth-status"),
        "Offline local mode enabled (Firebase config unavailable). This works after initial online sign-in/pairing. Local catalogs stay available and cloud sync resumes automatically when online.");
      assert.equal(await controlsEnabled(page), true);
      for (const id of ["#auth-email", "#auth-password", "#auth-sign-in-btn", "#auth-sign-out-btn"]) {
        assert.equal(await page.locator(id).isDisabled(), true, id);
      }
    });
});

test("firebase: the SDK cannot load, the local session cookie carries the requests", async () => {
  await withPage(firebaseStub(async (stub, context) => {
    stub.localOfflineAuthAvailable = true;
    await context.route(SDK_APP_URL, (route) => route.abort("internetdisconnected"));
    await context.route(SDK_AUTH_URL, (route) => route.abort("internetdisconnected"));
  }), async ({ stub, page, context }) => {
    await page.waitForSelector('#drives-body tr[data-slug="fb-1"]');
    const status = await text(page, "#auth-status");
    assert.match(status, /^Offline local mode enabled \(.*dynamically imported module.*\)\. This works after/);
    const cookies = await context.cookies(stub.origin);
    assert.equal(cookies.find((c) => c.name === "kd_local_session").value, LOCAL_SESSION);
    const apiCalls = stub.requests.filter((r) => r.path.startsWith("/api/"));
    assert.ok(apiCalls.length >= 2);
    for (const call of apiCalls) {
      assert.equal(call.headers.authorization, undefined);
      assert.equal(call.identity, "local-session");
    }
    // Actions work in this mode.
    await page.click("#create-btn");
    assert.equal(await text(page, "#create-error"), "Project name is required.");
  });
});

test("firebase: the pinned SDK hashes match the vendor's 11.1.0 modules and refuse others", async () => {
  // The vendor's files pass the page's own pins and the page reaches the
  // signed-out state without any network.
  await withPage(firebaseStub(async (stub, context) => {
    await routeSdk(context, stub.origin + "/", vendorSdkModules(), false);
  }), async ({ page }) => {
    await page.waitForFunction(() => document.getElementById("auth-status").textContent === "Signed out. Sign in to manage drives.", null, { timeout: 15000 });
  });
  // A module that does not match its pin is refused; without the offline
  // mode the start-up fails with the loader's message.
  await withPage(firebaseStub(async (stub, context) => {
    await routeSdk(context, stub.origin + "/", undefined, false);
  }), async ({ page }) => {
    await page.waitForFunction(() => document.getElementById("create-error").textContent !== "");
    assert.match(await text(page, "#create-error"), /dynamically imported module/);
    assert.equal(await page.evaluate(() => window.__stubAuth), undefined, "the stub never ran");
    assert.equal(await controlsEnabled(page), false);
    assert.equal(await page.locator("#auth-sign-in-btn").isDisabled(), true, "Sign In cannot work");
    assert.match(await page.locator("#auth-sign-in-btn").getAttribute("title"), /^Sign-in is unavailable: .*dynamically imported module/);
  });
});
