// The admin page's change lines, removal mark and Changes view on the real
// agent, with a drive scanned from a real tmpfs volume, then changed and
// scanned again, in a real browser. Runs as root in private mount and
// network namespaces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { renameSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { withPairedAgent } from "./lib/paired_agent.mjs";
import { Volumes, AGENT_ORIGIN, callAgent } from "./lib/real_agent.mjs";

const MiB = 1 << 20;
let volumes;
let shoot;
let backup;
before(() => {
  volumes = new Volumes();
  shoot = volumes.mount("Shoot A", {
    "A001/c1.mov": "x".repeat(2 * MiB),
    "A001/c2.mov": "x".repeat(2 * MiB),
    "Day1/x.wav": "x".repeat(MiB),
  });
  backup = volumes.mount("Backup", { "c1.mov": "x".repeat(2 * MiB) });
});
after(() => volumes.close());

const call = callAgent;

async function until(what, check) {
  for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
    if (await check()) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail("waited 60 s for " + what);
}

test("a rescan that removed files is marked on the row and listed in the Changes view", async () => {
  await withPairedAgent(async ({ page, browser }) => {
    const created = await call("POST", "/api/drives", { projectName: "Feature", volumePath: shoot });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const slug = created.body.drive.slug;
    assert.equal((await call("POST", "/api/drives", { projectName: "Feature", volumePath: backup })).status, 200);

    // c2 goes, c3 comes, Day1 is renamed; the crew rescans from the page.
    rmSync(join(shoot, "A001/c2.mov"));
    writeFileSync(join(shoot, "A001/c3.mov"), "x".repeat(3 * MiB));
    renameSync(join(shoot, "Day1"), join(shoot, "Day2"));
    await page.goto(AGENT_ORIGIN + "/");
    const row = page.locator(`#drives-body tr[data-slug="${slug}"]`);
    await row.waitFor();
    await row.locator("button[data-action=scan]").click();
    await until("the scan's record", async () => (await call("GET", `/api/drives/${slug}/changes`)).body.total === 2);
    await until("the copies of both drives indexed", async () => {
      const { body } = await call("GET", "/api/copies/summary");
      return body.drives && body.drives.length === 2 && body.drives.every((d) => d.files > 0);
    });
    await page.reload();
    await row.locator(".removed-mark").waitFor();
    assert.equal(await row.locator(".change-summary").textContent(), "Scan: 2 added (4.19 MB), 2 removed");
    assert.equal(await row.locator(".removed-mark span").textContent(), "2 files removed since the last scan");
    await row.locator(".copies-line").waitFor();
    assert.equal(await row.locator(".copies-line").textContent(), "3 files, 2 on this drive only");

    // The Changes view: newest first, each record opens to its entries.
    await row.locator("button[data-action=changes]").click();
    const items = page.locator("#changes-view-list details");
    await until("two records in the view", async () => (await items.count()) === 2);
    assert.match(await items.nth(0).locator("summary").textContent(), /Scan · 2 added \(4\.19 MB\), 2 removed$/);
    assert.match(await items.nth(1).locator("summary").textContent(), /First catalogue · 3 added \(5\.24 MB\)$/);
    await items.nth(0).locator("summary").click();
    const removed = items.nth(0).locator('.change-entries li[data-change="removed"]');
    await until("the record's entries", async () => (await removed.count()) === 3);
    assert.deepEqual(await removed.allTextContents(), [
      "removed file /A001/c2.mov (2.10 MB)",
      "removed folder /Day1 (1.05 MB)",
      "removed file /Day1/x.wav (1.05 MB)",
    ]);
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#changes-view").isHidden(), true);

    // Acknowledged, the mark stays away after a reload.
    await row.locator(".removed-mark button").click();
    await until("the mark gone", async () => (await row.locator(".removed-mark").count()) === 0);
    await page.reload();
    await row.locator(".change-summary").waitFor();
    assert.equal(await row.locator(".removed-mark").count(), 0);
    assert.deepEqual(browser.errors.map(String), []);
  });
});
