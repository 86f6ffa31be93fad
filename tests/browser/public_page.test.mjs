// The persistent address on one machine: the real agent paired with the real
// reference broker, a drive created in the admin page, its QR code read back
// with zbarimg, and its public catalog page opened from the admin page's
// link and browsed in a real browser. Runs as root in private mount and
// network namespaces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { openBrowser, routeConnectivity, WATCH_URL } from "./lib/browser.mjs";
import { RealAgent, Volumes, AGENT_ORIGIN, ADMIN_USER, ADMIN_PASSWORD, ReferenceBroker, pairAgent, basicAuthHeader } from "./lib/real_agent.mjs";

const SHOTS = join(process.env.LUMORA_BINARY_DIR || "/tmp", "tests", "browser", "screenshots");
mkdirSync(SHOTS, { recursive: true });
const MARKUP = `<img src=x onerror="window.__injected=1">`;

let volumes;
let scratch;
before(() => {
  scratch = mkdtempSync(join(tmpdir(), "lumora-public-page-"));
  volumes = new Volumes();
  volumes.mount("Shoot C", {
    [`A001/${MARKUP} takes/deep clip.mov`]: "x".repeat(4000),
    "A001/clip1.mov": "x".repeat(3000),
    "B002/readme.txt": "hello",
    "notes.txt": "0123456789",
  });
});
after(() => {
  volumes.close();
  rmSync(scratch, { recursive: true, force: true });
});

// Waits for `probe` to give a truthy value, at most `ms`.
async function until(what, probe, ms = 90000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

function zbar(pngBytes) {
  const file = join(scratch, "qr.png");
  writeFileSync(file, pngBytes);
  return execFileSync("zbarimg", ["--quiet", "--nodbus", "--raw", file], { encoding: "utf8" });
}

// Runs `body` with the reference broker (its database in `dir`), the real
// agent paired with it and publishing to it, and a browser opened with
// `browserOptions`; a failure saves a screenshot as `shot` and prints the
// end of the agent's log.
async function withPublishingAgent(dir, shot, browserOptions, body) {
  const broker = await new ReferenceBroker(dir).start();
  const agent = new RealAgent({ env: {
    CONNECTIVITY_CHECK_URL: WATCH_URL, SCAN_ON_SHUTDOWN: "0",
    PUBLIC_CATALOG_BASE_URL: broker.url + "/d",
  } });
  await agent.start();
  const browser = await openBrowser(browserOptions);
  try {
    await pairAgent(broker);
    await body({ broker, browser });
  } catch (error) {
    await browser.page.screenshot({ path: join(SHOTS, shot), fullPage: true }).catch(() => {});
    console.log(agent.log().slice(-6000));
    throw error;
  } finally {
    await browser.close();
    await agent.stop();
    await broker.stop();
  }
}

test("a drive made in the admin page is browsed at its address", async () => {
  const credentials = { httpCredentials: { username: ADMIN_USER, password: ADMIN_PASSWORD, send: "always" } };
  await withPublishingAgent(scratch, "public-page-failure.png", credentials, async ({ broker, browser }) => {
    const publicErrors = [];
    await routeConnectivity(browser.context, true);
    const page = browser.page;
    await page.goto(AGENT_ORIGIN + "/");

    // Create the drive in the admin page: its QR code is shown, and reads back to the address.
    await page.fill("#project-name", "Doc <b>Feature</b>");
    await page.selectOption("#volume-select", "/Volumes/Shoot C");
    await page.click("#create-btn");
    await page.waitForFunction(() => document.getElementById("created-url").value !== "");
    const url = await page.inputValue("#created-url");
    assert.ok(url.startsWith(broker.url + "/d/"), url);
    await page.locator("#created-qr-wrap").waitFor({ state: "visible" });
    const createdQr = await page.getAttribute("#created-qr", "src");
    assert.equal(zbar(Buffer.from(createdQr.split(",")[1], "base64")), url + "\n");
    const slug = url.split("/").pop();
    const row = page.locator(`#drives-body tr[data-slug="${slug}"]`);
    await row.locator("button.qr-thumb").waitFor();
    assert.equal(await row.locator(".qr-missing").count(), 0);
    const rowQr = await row.locator("button.qr-thumb img").getAttribute("src");
    assert.equal(zbar(Buffer.from(rowQr.split(",")[1], "base64")), url + "\n");

    // The row's label menu saves the printable label: a 62 mm roll label at
    // 300 dpi whose code reads back to the address.
    await row.locator("details.label-menu summary").click();
    await row.screenshot({ path: join(SHOTS, "admin-label-menu.png") });
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      row.locator("button[data-action='label'][data-paper='62mm'][data-format='png']").click(),
    ]);
    assert.equal(download.suggestedFilename(), "Doc-b-Feature-b-Shoot-C-label-62mm.png");
    const label = readFileSync(await download.path());
    assert.deepEqual([...label.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.deepEqual([label.readUInt32BE(16), label.readUInt32BE(20)], [732, 1063]);
    assert.equal(zbar(label), url + "\n");
    assert.equal(await row.locator("details.label-menu").getAttribute("open"), null);

    // The catalog reaches the broker with the drive's first scan.
    await until("the catalog on the broker", async () => (await fetch(url)).status === 200);

    // Open the address from the admin page's link.
    const [pub] = await Promise.all([
      browser.context.waitForEvent("page"),
      row.locator(`a[href="${url}"]`).click(),
    ]);
    pub.on("pageerror", (error) => publicErrors.push(error));
    pub.on("console", (message) => { if (message.type() === "error") publicErrors.push(message.text()); });
    await pub.waitForLoadState();
    assert.equal(pub.url(), url);
    await pub.waitForFunction(() => document.getElementById("volume-name").textContent === "Shoot C");
    assert.equal(await pub.textContent("#project-name"), "Doc <b>Feature</b>");
    assert.equal(await pub.textContent("#total-files"), "4");
    const rows = () => pub.locator("#entries-body tr td.name").allTextContents();
    await until("the drive folder's entries", async () => (await rows()).length === 3);
    assert.deepEqual(await rows(), ["A0012 items", "B0021 item", "notes.txt"]);
    // The page follows the mount state that the agent reports.
    await until("the mounted state", async () => {
      await pub.reload();
      await pub.waitForFunction(() => !document.getElementById("mount-state").hidden);
      return (await pub.textContent("#mount-state")) === "Online";
    });

    // Two levels down, by clicking.
    await pub.click("#entries-body a:text-is('A001')");
    await until("A001", async () => (await rows())[1] === "clip1.mov");
    await pub.click(`#entries-body a:text-is('${MARKUP} takes')`);
    await until("the folder with markup in its name", async () => JSON.stringify(await rows()) === JSON.stringify(["deep clip.mov"]));
    assert.deepEqual(await pub.locator("#crumbs a, #crumbs [aria-current]").allTextContents(), ["Shoot C", "A001", `${MARKUP} takes`]);
    assert.equal(await pub.evaluate(() => window.__injected), undefined);
    assert.equal(await pub.locator("#entries-body img").count(), 0);

    // Back to the top through the path, then find a file.
    await pub.click("#crumbs a:text-is('Shoot C')");
    await until("the drive folder again", async () => (await rows()).length === 3);
    await pub.fill("#find-input", "DEEP");
    await pub.press("#find-input", "Enter");
    await pub.waitForFunction(() => document.querySelectorAll("#find-list li").length === 1);
    assert.equal(await pub.textContent("#find-status"), "1 match for \u201cDEEP\u201d.");
    assert.equal(await pub.textContent("#find-list li a"), "deep clip.mov");
    await pub.click("#find-list li a");
    await pub.locator("#entries-body tr.found").waitFor();
    assert.equal(await pub.textContent("#entries-body tr.found td.name"), "deep clip.mov");
    await pub.screenshot({ path: join(SHOTS, "public-page.png"), fullPage: true });

    // Unmounted: the page says so once the agent has reported it.
    execFileSync("umount", ["/Volumes/Shoot C"]);
    volumes.mounted = volumes.mounted.filter((path) => path !== "/Volumes/Shoot C");
    await until("the unmounted state", async () => {
      await pub.reload();
      await pub.waitForFunction(() => !document.getElementById("mount-state").hidden);
      return (await pub.textContent("#mount-state")) === "Offline";
    });
    await pub.locator("#entries-body tr").first().waitFor();

    assert.deepEqual(publicErrors.map(String), []);

    // An address the broker does not hold (the browser logs the 404 itself).
    const missing = await pub.goto(broker.url + "/d/no-such-drive-000000");
    assert.equal(missing.status(), 404);
    assert.equal(await pub.textContent("h1"), "Catalog not found");
    assert.deepEqual(browser.errors.map(String), []);
  });
});

test("a large folder is shown a page at a time, and a match far down it opens at its page", async () => {
  const files = { "notes.txt": "n" };
  for (let i = 0; i < 1234; i += 1) files[`many/clip-${String(i).padStart(4, "0")}.mov`] = "";
  const volume = volumes.mount("Big Shoot", files);
  const dir = join(scratch, "big");
  mkdirSync(dir, { recursive: true });
  await withPublishingAgent(dir, "public-page-large-folder-failure.png", {}, async ({ browser }) => {
    const pub = browser.page;
    // Requests of the page that failed (the browser's own ask for a favicon aside).
    const errors = [];
    pub.on("response", (response) => {
      if (response.status() >= 400 && !response.url().endsWith("/favicon.ico")) errors.push(`${response.status()} ${response.url()}`);
    });
    const created = await fetch(AGENT_ORIGIN + "/api/drives", {
      method: "POST", headers: { Authorization: basicAuthHeader(), "Content-Type": "application/json" },
      body: JSON.stringify({ projectName: "Big", volumePath: volume }),
    });
    assert.equal(created.status, 200);
    const url = (await created.json()).drive.publicUrl;
    await until("the catalog on the broker", async () => (await fetch(url)).status === 200);

    const names = () => pub.locator("#entries-body tr td.name").allTextContents();
    const count = async () => (await names()).length;
    const shows = async (selector) => pub.locator(selector).isVisible();
    const status = () => pub.textContent("#page-status");
    await pub.goto(url + "#/many");
    await until("the first page", async () => (await count()) === 500);
    assert.deepEqual((await names()).slice(0, 2), ["clip-0000.mov", "clip-0001.mov"]);
    assert.match(await status(), /^Showing 500 of 1.?234 entries\.$/);
    assert.equal(await shows("#load-more"), true);
    assert.equal(await shows("#load-earlier"), false);
    await pub.locator("#load-more").scrollIntoViewIfNeeded();
    await pub.screenshot({ path: join(SHOTS, "public-page-large-folder.png") });

    // Each "Load more" adds the next page after the rows shown, until none is left.
    await pub.click("#load-more");
    await until("the second page", async () => (await count()) === 1000);
    assert.match(await status(), /^Showing 1.?000 of 1.?234 entries\.$/);
    await pub.click("#load-more");
    await until("the last page", async () => (await count()) === 1234);
    const all = await names();
    assert.deepEqual(all, Array.from({ length: 1234 }, (_, i) => `clip-${String(i).padStart(4, "0")}.mov`));
    assert.equal(await shows("#load-more"), false);
    assert.equal(await shows("#page-status"), false);

    // A match past the first page opens the folder at the page that holds it.
    await pub.click("#crumbs a:text-is('Big Shoot')");
    await until("the drive folder", async () => (await count()) === 2);
    await pub.fill("#find-input", "clip-1100");
    await pub.press("#find-input", "Enter");
    await pub.waitForFunction(() => document.querySelectorAll("#find-list li").length === 1);
    await pub.click("#find-list li a");
    await pub.locator("#entries-body tr.found").waitFor();
    assert.equal(await pub.textContent("#entries-body tr.found td.name"), "clip-1100.mov");
    assert.equal(await count(), 234);
    assert.equal((await names())[0], "clip-1000.mov");
    assert.equal(await shows("#load-earlier"), true);
    assert.equal(await shows("#load-more"), false);
    await pub.click("#load-earlier");
    await until("the page before it", async () => (await count()) === 734);
    assert.equal((await names())[0], "clip-0500.mov");
    assert.equal(await pub.textContent("#entries-body tr.found td.name"), "clip-1100.mov");
    await pub.click("#load-earlier");
    await until("the first page before it", async () => (await count()) === 1234);
    assert.deepEqual(await names(), all);
    assert.equal(await shows("#load-earlier"), false);
    assert.deepEqual([...browser.errors.map(String), ...errors], []);
  });
});
