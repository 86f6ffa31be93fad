// The admin page's clip columns, clip summary and clip filters on the real
// agent, with a drive of real media made by ffmpeg on a real tmpfs volume,
// in a real browser. Runs as root in private mount and network namespaces.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { withPairedAgent } from "./lib/paired_agent.mjs";
import { Volumes, AGENT_ORIGIN, callAgent } from "./lib/real_agent.mjs";

let volumes;
before(() => {
  // ProRes 422 HQ 3840x2160 at 24000/1001, two frames, start 01:02:03:04, reel A003.
  const made = join(mkdtempSync(join(tmpdir(), "lumora-clips-")), "clip.mov");
  execFileSync("ffmpeg", ["-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=3840x2160:rate=24000/1001",
    "-frames:v", "2", "-c:v", "prores_ks", "-profile:v", "3", "-timecode", "01:02:03:04",
    "-metadata:s:v:0", "reel_name=A003", made]);
  volumes = new Volumes();
  const cards = volumes.mount("Cards", { "A003/notes.txt": "not a clip" });
  mkdirSync(join(cards, "A003"), { recursive: true });
  copyFileSync(made, join(cards, "A003", "A003C012_220815_R1AB.mov"));
  writeFileSync(join(cards, "A003", "broken.mov"), "not a movie at all");
});
after(() => volumes.close());

// The clip columns of one row, by fact.
async function facts(row) {
  return row.locator(".clip-facts span").evaluateAll((spans) =>
    Object.fromEntries(spans.map((s) => [s.dataset.fact, s.textContent])));
}

test("clip columns, summary and filters over a scanned drive of camera media", async () => {
  await withPairedAgent(async ({ page, browser }) => {
    const created = await callAgent("POST", "/api/drives", { projectName: "Feature", volumePath: "/Volumes/Cards" });
    assert.equal(created.status, 200, JSON.stringify(created.body));
    const slug = created.body.drive.slug;

    await page.goto(AGENT_ORIGIN + "/");
    await page.locator(`#drives-body tr[data-slug="${slug}"] button[data-action=browse]`).click();
    const summary = page.locator("#catalog-browser-clips");
    await summary.waitFor();
    assert.equal(await summary.textContent(), "1 clip, 0 s; ProRes 422 HQ 3840\u00d72160 23.976");
    await page.locator('#catalog-browser-list .browser-entry[data-name="A003"]').click();
    await page.keyboard.press("Enter");
    const clip = page.locator('#catalog-browser-list .browser-entry[data-name="A003C012_220815_R1AB.mov"]');
    await clip.waitFor();
    assert.deepEqual(await facts(clip), {
      duration: "0:00", resolution: "3840\u00d72160", frameRate: "23.976 fps", codec: "Apple ProRes 422 HQ",
      timecode: "TC 01:02:03:04", reel: "Reel A003",
    });
    const broken = await facts(page.locator('#catalog-browser-list .browser-entry[data-name="broken.mov"]'));
    assert.match(broken.error, /^probe failed/);
    assert.equal(await page.locator('#catalog-browser-list .browser-entry[data-name="notes.txt"] .clip-facts').count(), 0);
    await page.keyboard.press("Escape");

    // "Which clip holds 01:02:03:05 on reel A003?": filters alone search clips.
    await page.fill("#clip-filter-reel", "A003");
    await page.fill("#clip-filter-timecode", "01:02:03:05");
    const hit = page.locator(`#catalog-search-results .search-group[data-slug="${slug}"] .search-hit`);
    await hit.first().waitFor();
    assert.equal(await hit.count(), 1);
    assert.equal(await hit.locator(".hit-path").textContent(), "/A003/A003C012_220815_R1AB.mov");
    assert.equal((await facts(hit)).timecode, "TC 01:02:03:04");
    await page.fill("#clip-filter-timecode", "01:02:03:06");
    await page.waitForFunction(() => /^No matches/.test(document.querySelector("#catalog-search-status").textContent));
    await page.fill("#clip-filter-timecode", "1:2");
    await page.waitForFunction(() => /HH:MM:SS:FF/.test(document.querySelector("#catalog-search-status").textContent));
    assert.deepEqual(browser.errors.map(String).filter((e) => !/422/.test(e)), []);
  });
});
