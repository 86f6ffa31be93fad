// The admin page's search box and catalog browser on the real agent, with
// drives scanned from real tmpfs volumes, in a real browser. Runs as root in
// private mount and network namespaces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { withPairedAgent } from "./lib/paired_agent.mjs";
import { Volumes, AGENT_ORIGIN, callAgent } from "./lib/real_agent.mjs";

const MARKUP_NAME = `<img src=x onerror="window.__injected=1">A003C012.mov`;
const BIG_FOLDER_ITEMS = 10050;

let volumes;
before(() => {
  volumes = new Volumes();
  const shoot = volumes.mount("Shoot A", {
    "A003/A003C012_220815_R1AB.mov": "x".repeat(5000),
    "A003/A003C013_220815_R1AB.mov": "x".repeat(3000),
    [`A003/${MARKUP_NAME}`]: "x".repeat(10),
    "Notes/readme.txt": "hello",
  });
  mkdirSync(join(shoot, "Frames"));
  for (let i = 0; i < BIG_FOLDER_ITEMS; i++) writeFileSync(join(shoot, "Frames", `f${String(i).padStart(5, "0")}.dpx`), "");
});
after(() => volumes.close());

const call = callAgent;

// Waits until the index answers `query` with `count` results.
async function indexed(query, count) {
  for (const deadline = Date.now() + 60000; Date.now() < deadline;) {
    const { status, body } = await call("GET", "/api/search?q=" + encodeURIComponent(query));
    if (status === 200 && body.results.length === count && !body.indexing) return;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(`the index never answered ${query} with ${count} results`);
}

test("search box and catalog browser over a scanned drive, mounted and ejected", async () => {
  await withPairedAgent(async ({ page, browser }) => {
    const created = await call("POST", "/api/drives", { projectName: "Feature", volumePath: "/Volumes/Shoot A" });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const slug = created.body.drive.slug;
    await indexed("c012", 2);

    // Typing part of a clip name shows the drive that holds it, and the
    // query goes into the address.
    await page.goto(AGENT_ORIGIN + "/");
    await page.locator(`#drives-body tr[data-slug="${slug}"]`).waitFor();
    await page.fill("#catalog-search-input", "C012");
    const group = page.locator(`#catalog-search-results .search-group[data-slug="${slug}"]`);
    await group.waitFor();
    assert.equal(await group.locator("h3 .pill").textContent(), "Online");
    assert.match(await group.locator("h3").textContent(), /Feature — Shoot A/);
    const hits = group.locator(".search-hit");
    assert.equal(await hits.count(), 2);
    assert.deepEqual(await hits.locator(".hit-path").allTextContents(),
      [`/A003/${MARKUP_NAME}`, "/A003/A003C012_220815_R1AB.mov"]);
    assert.equal(await hits.nth(1).locator(".hit-size").textContent(), "5.00 KB");
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.equal(await page.locator("#catalog-search-results img").count(), 0);
    await page.waitForFunction(() => new URL(location.href).searchParams.get("q") === "C012");
    assert.equal(await page.locator("#catalog-search-status").textContent(), "2 matches.");

    // Ejected: the bookmarked search still finds it, marked as not mounted.
    execFileSync("umount", ["-l", "/Volumes/Shoot A"]);
    volumes.mounted = volumes.mounted.filter((p) => p !== "/Volumes/Shoot A");
    await page.goto(AGENT_ORIGIN + "/?q=C012_2");
    await page.locator(`.search-group[data-slug="${slug}"] .search-hit`).first().waitFor();
    assert.equal(await page.inputValue("#catalog-search-input"), "C012_2");
    assert.equal(await page.locator(`.search-group[data-slug="${slug}"] h3 .pill`).textContent(), "Offline");

    // A result opens the browser at its folder.
    await page.locator(".search-hit button.link").first().click();
    const list = page.locator("#catalog-browser-list");
    await page.waitForFunction(() => document.querySelectorAll("#catalog-browser-list .browser-entry").length === 3);
    assert.deepEqual(await page.locator("#catalog-browser-crumbs button").allTextContents(), ["/", "A003"]);
    assert.match(await page.locator("#catalog-browser-summary").textContent(), /drive offline/);
    assert.equal(await list.locator(".browser-entry").first().locator(".entry-name").textContent(), MARKUP_NAME);

    // Sorted by size; a size bar is the child's share of the folder.
    await page.click(".browser-sort button[data-sort=size]");
    await page.waitForFunction(() => document.querySelector("#catalog-browser-list .entry-name")?.textContent === "A003C012_220815_R1AB.mov");
    assert.equal(await list.locator(".size-bar span").first().evaluate((e) => e.style.width), "62.42%");
    assert.equal(await list.locator(".browser-entry").nth(1).locator(".size-bar span").evaluate((e) => e.style.width), "37.45%");

    // Keyboard: up to the root with Backspace, then down the list to a
    // folder and into it with Enter.
    await page.click(".browser-sort button[data-sort=name]");
    await page.waitForFunction((markup) => document.activeElement?.dataset?.name === markup, MARKUP_NAME);
    await page.keyboard.press("Backspace");
    await page.waitForFunction(() => document.activeElement?.dataset?.name === "A003");
    assert.deepEqual(await page.locator("#catalog-browser-crumbs button").allTextContents(), ["/"]);
    await page.keyboard.press("ArrowDown");
    assert.equal(await page.evaluate(() => document.activeElement.dataset.name), "Frames");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll("#catalog-browser-crumbs button").length === 2);

    // Ten thousand children arrive a page at a time.
    await page.waitForFunction(() => document.querySelectorAll("#catalog-browser-list .browser-entry").length === 500);
    assert.equal(await page.locator("#catalog-browser-more").textContent(), `Show more (${BIG_FOLDER_ITEMS - 500} left)`);
    assert.match(await page.locator("#catalog-browser-summary").textContent(), new RegExp(`${BIG_FOLDER_ITEMS} items here`));
    await page.click("#catalog-browser-more");
    await page.waitForFunction(() => document.querySelectorAll("#catalog-browser-list .browser-entry").length === 1000);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.name), "f00500.dpx");

    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#catalog-browser").isHidden(), true);

    // The drive row's own way in.
    await page.locator(`#drives-body tr[data-slug="${slug}"] button[data-action=browse]`).click();
    await page.waitForFunction(() => document.querySelectorAll("#catalog-browser-list .browser-entry").length === 3);
    assert.deepEqual(await list.locator(".entry-name").allTextContents(), ["A003/", "Frames/", "Notes/"]);
    assert.deepEqual(browser.errors.map(String), []);
  });
});
