// The admin page's drive table with a shelf of 500 drives, the refusal of a
// volume registered twice, search highlights and a catching-up index, and the
// create form's progress with Cancel: the real agent with real tmpfs volumes
// in a real browser. Runs as root in private mount and network namespaces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { openBrowser, routeConnectivity, WATCH_URL } from "./lib/browser.mjs";
import { RealAgent, Volumes, AGENT_ORIGIN, ADMIN_USER, ADMIN_PASSWORD, basicAuthHeader,
  ReferenceBroker, pairAgent, heldProbe, callAgent } from "./lib/real_agent.mjs";

const SHOTS = join(process.env.LUMORA_BINARY_DIR || "/tmp", "tests", "browser", "screenshots");
mkdirSync(SHOTS, { recursive: true });
const DRIVES = 500;
const PROJECTS = 25;
const PAGE_SIZE = 50;

let volumes;
before(() => {
  volumes = new Volumes();
});
after(() => volumes.close());

const call = callAgent;

// The agent, paired with the reference broker, and a browser signed in.
async function withPairedAgent(env, body) {
  const dir = mkdtempSync(join(tmpdir(), "lumora-broker-"));
  const broker = await new ReferenceBroker(dir).start();
  const agent = new RealAgent({ env: { CONNECTIVITY_CHECK_URL: WATCH_URL, SCAN_ON_SHUTDOWN: "0", ...env } });
  await agent.start();
  const browser = await openBrowser({ httpCredentials: { username: ADMIN_USER, password: ADMIN_PASSWORD, send: "always" } });
  try {
    const connectivity = await routeConnectivity(browser.context, true);
    await pairAgent(broker);
    await body({ agent, broker, dir, page: browser.page, connectivity });
    assert.deepEqual(browser.errors.map(String), []);
  } finally {
    await browser.close();
    await agent.stop();
    await broker.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

// The table's top (its tools, headings and first rows) as the viewport shows it.
async function tableShot(page, name) {
  await page.evaluate(() => document.getElementById("drives-panel").scrollIntoView());
  await page.screenshot({ path: join(SHOTS, name) });
}

const rowSlugs = (page) => page.locator("#drives-body tr[data-slug]").evaluateAll((rows) => rows.map((r) => r.dataset.slug));

test("500 drives: one page at a time, filtered, sorted and grouped, the choices kept in the address", async () => {
  const shelf = volumes.mount("Shelf", { "A001/A001_C003_0815.mov": "x".repeat(2000), "notes.txt": "n" });
  await withPairedAgent({}, async ({ page }) => {
    const first = await call("POST", "/api/drives", { projectName: "Project 00", volumePath: shelf });
    assert.equal(first.status, 200, JSON.stringify(first.body));
    const backup = (await call("GET", `/api/drives/${first.body.drive.slug}/backup`)).body.backup;
    // The other 499 are imports of that backup under their own ids, volumes
    // and scan times; every tenth is on the mounted shelf, the rest offline.
    for (let i = 1; i < DRIVES; i += 1) {
      const number = String(i).padStart(4, "0");
      const slug = `card-${number}`;
      const volumePath = i % 10 === 0 ? shelf : `/Volumes/Card-${number}`;
      const drive = { ...backup.drive, slug, projectName: `Project ${String(i % PROJECTS).padStart(2, "0")}`,
        volumePath, volumeName: volumePath.slice(volumePath.lastIndexOf("/") + 1),
        lastScanAt: new Date(Date.UTC(2026, 0, 1) + i * 3600e3).toISOString(),
        lastKnownProjectTotalBytes: i * 1000 };
      const catalog = { ...backup.catalog, slug, projectName: drive.projectName, projectTotalBytes: i * 1000,
        updatedAt: drive.lastScanAt };
      const imported = await call("POST", "/api/drives/import", { backup: { ...backup, drive, catalog } });
      assert.equal(imported.status, 200, JSON.stringify(imported.body));
    }

    const loadStarted = Date.now();
    await page.goto(AGENT_ORIGIN + "/");
    await page.waitForFunction((n) => document.getElementById("drive-table-count").textContent === `${n} drives`, DRIVES);
    console.log(`table of ${DRIVES} drives shown ${Date.now() - loadStarted} ms after the page was asked for`);
    // Bounded work: one page of rows, not 500.
    assert.equal((await rowSlugs(page)).length, PAGE_SIZE);
    assert.equal(await page.locator("#drive-page-text").textContent(), `Page 1 of ${DRIVES / PAGE_SIZE}`);
    const firstRow = page.locator(`#drives-body tr[data-slug="${first.body.drive.slug}"]`);
    assert.equal(await page.locator("#drives-body tr[data-slug]").first().locator(".files-cell").textContent() !== "", true);
    await tableShot(page, "drive-table-500.png");

    // Part of a volume name, typed with other separators, finds its drive.
    await page.fill("#drive-filter", "card 0421");
    await page.waitForFunction(() => document.getElementById("drive-table-count").textContent === "1 of 500 drives match");
    assert.deepEqual(await rowSlugs(page), ["card-0421"]);
    const row = page.locator('#drives-body tr[data-slug="card-0421"]');
    assert.equal(await row.locator(".size-cell").textContent(), "421.00 KB");
    assert.equal(await row.locator(".free-cell").textContent(), "\u2014");
    assert.equal(await row.locator("button.delete-btn").getAttribute("aria-label"), "Delete Project 21 (Card-0421)");
    await page.waitForFunction(() => new URLSearchParams(location.hash.slice(1)).get("dq") === "card 0421");

    // Online drives: the shelf's.
    await page.fill("#drive-filter", "");
    await page.selectOption("#drive-status-filter", "online");
    await page.waitForFunction(() => document.getElementById("drive-table-count").textContent === "50 of 500 drives match");
    assert.equal(await page.locator('#drives-body tr[data-slug="card-0490"] .free-cell').textContent() !== "\u2014", true);
    // Offline drives (their imported scan times), sorted by last scan, newest first.
    await page.selectOption("#drive-status-filter", "offline");
    await page.waitForFunction(() => document.getElementById("drive-table-count").textContent === "450 of 500 drives match");
    await page.click('th[data-sort="lastScan"]');
    await page.click('th[data-sort="lastScan"]');
    await page.waitForFunction(() => document.querySelector('th[data-sort="lastScan"]').getAttribute("aria-sort") === "descending");
    assert.deepEqual((await rowSlugs(page)).slice(0, 3), ["card-0499", "card-0498", "card-0497"]);
    await tableShot(page, "drive-table-500-offline-by-last-scan.png");

    // Grouped by project: a heading per project with its totals; one collapses.
    await page.selectOption("#drive-status-filter", "");
    await page.click('th[data-sort="project"]');
    await page.check("#drive-group");
    await page.waitForFunction(() => document.querySelectorAll("#drives-body tr.group-row").length > 0);
    const heading = page.locator('#drives-body tr.group-row[data-project="Project 00"]');
    // Project 00: the created drive and the imports 25, 50, ... 475.
    const sizes = [2001, ...Array.from({ length: 19 }, (_, k) => (k + 1) * 25 * 1000)];
    const total = sizes.reduce((a, b) => a + b, 0);
    assert.equal(await heading.locator(".group-totals").textContent(),
      `20 drives \u00b7 ${(total / 1e6).toFixed(2)} MB \u00b7 40 files`);
    assert.equal((await rowSlugs(page)).length <= PAGE_SIZE, true);
    await tableShot(page, "drive-table-500-grouped.png");
    await heading.locator("button").click();
    await page.waitForFunction(() => document.querySelector('#drives-body tr.group-row[data-project="Project 00"] button')
      .getAttribute("aria-expanded") === "false");
    const afterFold = await rowSlugs(page);
    assert.equal(afterFold.includes(first.body.drive.slug), false);
    assert.equal(afterFold[0], "card-0001");
    await tableShot(page, "drive-table-500-grouped-folded.png");

    // A reload (or a bookmark) shows the same view.
    await page.reload();
    await page.waitForFunction(() => document.querySelectorAll("#drives-body tr.group-row").length > 0);
    assert.equal(await page.isChecked("#drive-group"), true);
    assert.deepEqual(await rowSlugs(page), afterFold);
    await page.click("#drive-page-next");
    await page.waitForFunction(() => document.getElementById("drive-page-text").textContent.startsWith("Page 2 of"));
    assert.match(await page.evaluate(() => location.hash), /dpage=2/);
    assert.equal(await firstRow.count(), 0);
  });
  execFileSync("umount", ["-l", shelf]);
  volumes.mounted = volumes.mounted.filter((p) => p !== shelf);
});

test("a volume registered twice is refused naming its drive; search marks separator-free hits and waits for the index", async () => {
  const card = volumes.mount("Card 7", { "A001/A001_C003_0815.mov": "x".repeat(100) });
  await withPairedAgent({}, async ({ page, connectivity }) => {
    const first = await call("POST", "/api/drives", { projectName: "Northwind 24-118", volumePath: card });
    assert.equal(first.status, 200);
    const slug = first.body.drive.slug;
    const refusal = `This volume is already registered as "Northwind 24-118" (Card 7, Catalog ID "${slug}"). ` +
      "Scan that drive instead, or delete it first to register the volume again.";
    const again = await call("POST", "/api/drives", { projectName: "Other", volumePath: card + "/" });
    assert.deepEqual(again, { status: 409, body: { detail: refusal } });

    await page.goto(AGENT_ORIGIN + "/");
    await page.locator(`#drives-body tr[data-slug="${slug}"]`).waitFor();
    await page.fill("#project-name", "Northwind again");
    await page.fill("#custom-path", card);
    await page.click("#create-btn");
    await page.waitForFunction((want) => document.getElementById("create-error").textContent === want, refusal);
    assert.equal(await page.locator("#action-status").textContent(), "Create failed: " + refusal);
    assert.equal((await call("GET", "/api/drives")).body.drives.length, 1);

    // The connectivity check fails in this browser while the drive's row says
    // "Cloud available": the header goes by the same facts as the row.
    const row = page.locator(`#drives-body tr[data-slug="${slug}"]`);
    assert.equal(await row.locator(".pill").nth(1).textContent(), "Cloud available");
    connectivity.reachable = false;
    await page.reload();
    await row.waitFor();
    await page.waitForFunction(() => document.getElementById("sync-status-pill").textContent === "Cloud Sync Connected");
    assert.ok(connectivity.probes > 0);
    connectivity.reachable = true;

    // The first answers say the index is still catching up: the page says so
    // rather than "No matches.", and asks again.
    let held = 2;
    await page.route("**/api/search?**", (route) => (held-- > 0
      ? route.fulfill({ json: { results: [], total: 0, indexing: true } })
      : route.continue()));
    await page.fill("#catalog-search-input", "a001c003");
    await page.waitForFunction(() => document.getElementById("catalog-search-status").textContent === "indexing\u2026");
    const hit = page.locator(`.search-group[data-slug="${slug}"] .search-hit button.link`).first();
    await hit.waitFor({ timeout: 30000 });
    assert.equal(await hit.textContent(), "A001_C003_0815.mov");
    assert.equal(await hit.locator("mark").textContent(), "A001_C003");
    assert.equal(held < 0, true);
  });
  execFileSync("umount", ["-l", card]);
  volumes.mounted = volumes.mounted.filter((p) => p !== card);
});

// The page's pure functions, called in the page itself.
test("time left, separator-free matches, drive selection and pages, and the header's cloud facts", async () => {
  await withPairedAgent({}, async ({ page }) => {
    await page.goto(AGENT_ORIGIN + "/");
    const left = await page.evaluate(() => [
      [0, 10], [0.01, 100], [0.5, 2], [0.5, 10], [0.25, 30], [0.1, 400], [0.02, 3600], [1, 50], [NaN, 5], [0.5, "x"],
    ].map(([f, s]) => [estimateSecondsLeft(f, s), formatTimeLeft(estimateSecondsLeft(f, s))]));
    assert.deepEqual(left, [
      [null, ""], [null, ""], [null, ""],           // too early: no estimate
      [10, "less than a minute left"],
      [90, "about 2 minutes left"],
      [3600, "about 1 h 00 min left"],
      [176400, "about 49 h 00 min left"],
      [null, ""], [null, ""], [null, ""],           // done, or no figures
    ]);
    const marks = await page.evaluate(() => [
      ["A001_C003_0815.mov", "a001c003"], ["A001-C003.mov", "A001 C003"], ["x.A001C003", "a001_c003"],
      ["clip.mov", "zz"], ["clip.mov", "_-"], ["Été_2022", "été2"],
    ].map(([name, query]) => separatorInsensitiveMatch(name, query)));
    assert.deepEqual(marks, [[0, 9], [0, 9], [2, 10], null, null, [0, 5]]);
    const selected = await page.evaluate(() => {
      const drives = [
        { slug: "a", projectName: "Beta", volumeName: "Card_2", isOnline: true, lastScanAt: "2026-01-02T00:00:00+00:00", lastKnownProjectTotalBytes: 5 },
        { slug: "b", projectName: "Alpha", volumeName: "Card-10", isOnline: false, lastScanAt: null, cloudPublishPending: true },
        { slug: "c", projectName: "Alpha", volumeName: "Card 1", isOnline: true, lastScanAt: "2026-01-03T00:00:00+00:00", lastKnownProjectTotalBytes: 7 },
      ];
      const pick = (state) => selectDrives(drives, { filter: "", status: "", sort: "", dir: "asc", ...state }).map((d) => d.slug);
      return {
        answerOrder: pick({}),
        card2: pick({ filter: "card2" }),
        twoWords: pick({ filter: "alpha card1" }),
        offline: pick({ status: "offline" }),
        pending: pick({ status: "pending" }),
        byVolume: pick({ sort: "volume" }),
        lastScanDesc: pick({ sort: "lastScan", dir: "desc" }),
        sizeAsc: pick({ sort: "size" }),
        groups: driveTableItems(selectDrives(drives, { filter: "", sort: "project" }), { group: true, collapsed: new Set(["Beta"]) })
          .map((item) => item.group ? `${item.group.project}:${item.group.count}:${item.group.bytes}` : item.drive.slug),
        page2: driveTablePage([{ group: { project: "P" } }, { drive: 1 }, { drive: 2 }, { drive: 3 }], 2, 2).items.length,
        pageClamped: driveTablePage([{ drive: 1 }], 9, 2).page,
        cloud: [rowsSayCloudIsCurrent([]), rowsSayCloudIsCurrent([{ cloudAvailableOnline: true }]),
          rowsSayCloudIsCurrent([{ cloudAvailableOnline: true }, { cloudPublishPending: true }])],
        labels: [driveLabel({ slug: "s", projectName: "P", volumeName: "V" }), driveLabel({ slug: "s", volumePath: "/Volumes/X" })],
      };
    });
    assert.deepEqual(selected, {
      answerOrder: ["a", "b", "c"],
      card2: ["a"],
      twoWords: ["b", "c"],                // every word, anywhere: "card1" is in "Card-10" too
      offline: ["b"],
      pending: ["b"],
      byVolume: ["c", "a", "b"],           // numbers in order: Card 1, Card_2, Card-10
      lastScanDesc: ["c", "a", "b"],       // never scanned last, whichever way
      sizeAsc: ["a", "c", "b"],
      groups: ["Alpha:2:7", "c", "b", "Beta:1:5"],
      page2: 3,                            // the page begins inside a project: its heading again
      pageClamped: 1,
      cloud: [false, true, false],
      labels: ["P (V)", "s (X)"],
    });
  });
});

test("creating a drive shows its first scan's progress in the form, and Cancel stops it", async () => {
  const probeDir = mkdtempSync(join(tmpdir(), "lumora-probe-"));
  const gate = heldProbe(probeDir);
  gate.hold();
  const files = { "dailies/clip.mov": "m".repeat(500) };
  for (let i = 0; i < 8; i += 1) files[`day${i}/take.bin`] = "t".repeat(1000);
  const slow = volumes.mount("Slow Card", files);
  try {
    await withPairedAgent({ FFPROBE_PATH: gate.probe }, async ({ page }) => {
      await page.goto(AGENT_ORIGIN + "/");
      await page.waitForFunction(() => !document.getElementById("create-btn").disabled);
      await page.fill("#project-name", "Slow Job");
      await page.fill("#custom-path", slow);
      await page.click("#create-btn");
      const box = page.locator("#create-progress");
      await box.waitFor({ state: "visible", timeout: 30000 });
      await page.waitForFunction(() => /^Probing the codec/.test(document.querySelector("#create-progress .scan-counts").textContent));
      assert.match(await box.locator(".scan-counts").textContent(), /9 files in 10 folders/);
      await page.screenshot({ path: join(SHOTS, "create-progress.png"), fullPage: true });
      await page.click("#create-cancel-btn");
      await page.waitForFunction(() => document.getElementById("create-cancel-btn").textContent === "Cancelling...");
      await gate.release();
      await page.waitForFunction(() => /first scan was cancelled/.test(document.getElementById("action-status").textContent),
        undefined, { timeout: 30000 });
      assert.equal(await page.locator("#action-status").textContent(),
        "Catalog page created for Slow Job (Slow Card), but its first scan was cancelled: it has no catalog yet. Run Scan now to catalogue it.");
      assert.equal(await box.isHidden(), true);
      const drives = (await call("GET", "/api/drives")).body.drives;
      assert.equal(drives.length, 1);
      assert.equal(drives[0].lastScanAt, null);
      assert.equal(drives[0].hasLocalCatalog, false);
    });
  } finally {
    execFileSync("umount", ["-l", slow]);
    volumes.mounted = volumes.mounted.filter((p) => p !== slow);
    rmSync(probeDir, { recursive: true, force: true });
  }
});
