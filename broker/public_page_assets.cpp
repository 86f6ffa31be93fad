// The public catalog page: its HTML, script and style, served by the broker
// from these texts (the page loads nothing from elsewhere). Names from the
// catalog reach the document only as text nodes.
#include "broker/public_page.h"

namespace lumora::broker {

// The ids are a contract with the script, which looks elements up by id and writes into them:
// renaming one here without changing kPublicPageScript makes that lookup return null and the
// script fail. `defer` runs the script once the document is parsed, so the elements exist by then.
// Script and style must stay in separate files, because the content policy admits them from the
// broker's own origin and not inline. The badge, totals, paging buttons and search results start
// hidden, and the script reveals them when it has something to show.
const char* const kPublicPageHtml = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Drive catalog</title>
<link rel="stylesheet" href="/d/assets/catalog.css">
<script src="/d/assets/catalog.js" defer></script>
</head>
<body>
<main>
  <header class="card">
    <p id="project-name" class="eyebrow"></p>
    <h1 id="volume-name">Drive catalog</h1>
    <p class="meta">
      <span id="mount-state" class="badge" hidden></span>
      <span id="last-scan"></span>
    </p>
    <dl id="totals" hidden>
      <div><dt>Files</dt><dd id="total-files"></dd></div>
      <div><dt>Folders</dt><dd id="total-folders"></dd></div>
      <div><dt>Catalogued</dt><dd id="total-bytes"></dd></div>
      <div><dt>Volume used</dt><dd id="volume-used"></dd></div>
      <div><dt>Volume free</dt><dd id="volume-free"></dd></div>
      <div><dt>Codec</dt><dd id="codec"></dd></div>
    </dl>
  </header>
  <section class="card" aria-label="Catalog">
    <form id="find-form" role="search">
      <input id="find-input" type="search" placeholder="Find in this drive" aria-label="Find in this drive" autocomplete="off">
      <button type="submit">Find</button>
    </form>
    <div id="find-results" hidden>
      <p id="find-status" role="status"></p>
      <ul id="find-list"></ul>
      <button type="button" id="find-close" class="secondary">Back to folders</button>
    </div>
    <div id="folder-view">
      <nav id="crumbs" aria-label="Folder path"></nav>
      <button type="button" id="load-earlier" class="secondary paging" hidden>Show earlier entries</button>
      <table id="entries">
        <thead><tr><th scope="col">Name</th><th scope="col" class="size">Size</th><th scope="col" class="share">Share of folder</th></tr></thead>
        <tbody id="entries-body"></tbody>
      </table>
      <p id="page-status" hidden></p>
      <button type="button" id="load-more" class="secondary paging" hidden>Load more</button>
    </div>
    <p id="status" role="status"></p>
  </section>
</main>
</body>
</html>
)HTML";

// Sent for a slug without a catalog and for paths under /d that no other route takes. The wording
// is the same in each case, so the answer does not tell whether a drive exists. It needs no
// script, and its stylesheet has an address that does not depend on a slug, so it loads here too.
const char* const kPublicPageNotFoundHtml = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Catalog not found</title>
<link rel="stylesheet" href="/d/assets/catalog.css">
</head>
<body>
<main>
  <section class="card">
    <h1>Catalog not found</h1>
    <p>No drive catalog is published at this address. The drive may have been removed, or the address mistyped.</p>
  </section>
</main>
</body>
</html>
)HTML";

// The summary loads before the first folder because the breadcrumbs show the volume name. `shown`
// describes one unbroken run of rows, extended at either end by loadPage. Each showFolder raises
// `generation`, and an answer whose number is out of date is dropped; otherwise a slow reply could
// overwrite a newer folder. A search match opens on the page that holds it: index 1234 gives
// floor(1234 / 500) * 500 = 1000, so entries 1000 to 1499 are requested, and "Show earlier" then
// asks for offset 500. Names must go through textContent, which keeps markup in them inert.
const char* const kPublicPageScript = R"JS("use strict";
(() => {
  const slug = decodeURIComponent(location.pathname.split("/")[2] || "");
  const base = "/d/" + encodeURIComponent(slug);
  const $ = (id) => document.getElementById(id);
  // Entries asked for at once; the folder endpoint answers pages of a folder.
  const PAGE_SIZE = 500;
  let volumeName = "";
  // The search match to mark in the folder shown next: its name and place.
  let highlight = null;
  // The folder shown: its path and size, and the entries loaded, from the
  // first-th to before the next-th of total.
  let shown = null;
  // Counts the folders asked for: an answer for one no longer shown is dropped.
  let generation = 0;

  function formatBytes(value) {
    let n = Number(value) || 0;
    const units = ["bytes", "KB", "MB", "GB", "TB", "PB"];
    let unit = 0;
    while (n >= 1000 && unit < units.length - 1) {
      n /= 1000;
      unit += 1;
    }
    if (unit === 0) return n + (n === 1 ? " byte" : " bytes");
    return n.toFixed(n < 10 ? 2 : n < 100 ? 1 : 0) + " " + units[unit];
  }

  function formatCount(value) {
    return (Number(value) || 0).toLocaleString();
  }

  function formatDate(value) {
    const date = new Date(value);
    return value && !isNaN(date) ? date.toLocaleString() : "never";
  }

  async function getJson(url) {
    const response = await fetch(url, { headers: { Accept: "application/json" }, cache: "no-store" });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(typeof body.detail === "string" ? body.detail : "Request failed (" + response.status + ").");
    return body;
  }

  function setStatus(text) {
    $("status").textContent = text || "";
  }

  // The folder in the address's fragment: "#/a/b" names folders below the drive folder.
  function currentPath() {
    const hash = location.hash.replace(/^#\/?/, "");
    if (!hash) return [];
    return hash.split("/").filter((part) => part !== "").map((part) => {
      try {
        return decodeURIComponent(part);
      } catch (error) {
        return part;
      }
    });
  }

  function pathHash(parts) {
    return "#/" + parts.map(encodeURIComponent).join("/");
  }

  async function loadSummary() {
    const s = await getJson(base + "/summary");
    volumeName = String(s.volumeName || "");
    $("project-name").textContent = String(s.projectName || "");
    $("volume-name").textContent = volumeName || "Drive catalog";
    document.title = [s.projectName, volumeName].filter(Boolean).join(" \u2014 ") || "Drive catalog";
    const mount = $("mount-state");
    mount.hidden = false;
    mount.textContent = s.isMounted ? "Online" : "Offline";
    mount.dataset.mounted = s.isMounted ? "true" : "false";
    $("last-scan").textContent = "Last scan: " + formatDate(s.lastScanAt);
    const drive = s.drive || {};
    $("total-files").textContent = formatCount(s.fileCount);
    $("total-folders").textContent = formatCount(s.folderCount);
    $("total-bytes").textContent = formatBytes(s.projectTotalBytes);
    $("volume-used").textContent = formatBytes(drive.usedBytes) + " of " + formatBytes(drive.totalBytes);
    $("volume-free").textContent = formatBytes(drive.freeBytes);
    $("codec").textContent = String(s.codec || "Unknown");
    $("totals").hidden = false;
  }

  function crumb(label, parts, current) {
    const item = document.createElement(current ? "span" : "a");
    item.textContent = label;
    if (current) item.setAttribute("aria-current", "page");
    else item.href = pathHash(parts);
    return item;
  }

  function renderCrumbs(parts) {
    const nav = $("crumbs");
    nav.replaceChildren(crumb(volumeName || "Drive", [], parts.length === 0));
    parts.forEach((part, index) => {
      const sep = document.createElement("span");
      sep.className = "sep";
      sep.textContent = "/";
      nav.append(sep, crumb(part, parts.slice(0, index + 1), index === parts.length - 1));
    });
  }

  function entryRow(entry, parts, folderSize) {
    const row = document.createElement("tr");
    row.dataset.type = entry.type === "file" ? "file" : "folder";
    const nameCell = document.createElement("td");
    nameCell.className = "name";
    const name = String(entry.name);
    if (entry.type === "file") {
      const label = document.createElement("span");
      label.textContent = name;
      nameCell.append(label);
    } else {
      const link = document.createElement("a");
      link.href = pathHash(parts.concat([name]));
      link.textContent = name;
      const items = document.createElement("span");
      items.className = "items";
      items.textContent = formatCount(entry.items) + (entry.items === 1 ? " item" : " items");
      nameCell.append(link, items);
    }
    const sizeCell = document.createElement("td");
    sizeCell.className = "size";
    sizeCell.textContent = formatBytes(entry.sizeBytes);
    const shareCell = document.createElement("td");
    shareCell.className = "share";
    const bar = document.createElement("div");
    bar.className = "bar";
    const fill = document.createElement("span");
    const share = folderSize > 0 ? Math.min(100, (Number(entry.sizeBytes) || 0) * 100 / folderSize) : 0;
    fill.style.width = share.toFixed(1) + "%";
    bar.append(fill);
    bar.title = share.toFixed(1) + "%";
    shareCell.append(bar);
    row.append(nameCell, sizeCell, shareCell);
    if (highlight && name === highlight.name) row.classList.add("found");
    return row;
  }

  function folderUrl(parts, offset, limit) {
    return base + "/folder?path=" + encodeURIComponent(parts.join("/")) + "&offset=" + offset + "&limit=" + limit;
  }

  // The controls for the entries not loaded yet, before and after those shown.
  function renderPaging() {
    const earlier = shown !== null && shown.first > 0;
    const more = shown !== null && shown.next < shown.total;
    $("load-earlier").hidden = !earlier;
    $("load-more").hidden = !more;
    const note = $("page-status");
    note.hidden = !earlier && !more;
    note.textContent = shown ? "Showing " + formatCount(shown.next - shown.first) + " of " + formatCount(shown.total) + " entries." : "";
  }

  function rowsOf(folder, view) {
    return folder.entries.map((entry) => entryRow(entry, view.parts, view.size));
  }

  async function showFolder() {
    const parts = currentPath();
    const mine = ++generation;
    renderCrumbs(parts);
    setStatus("Loading\u2026");
    const body = $("entries-body");
    // A search match further down its folder: the page that holds it.
    const index = highlight ? Number(highlight.index) || 0 : 0;
    let first = Math.floor(index / PAGE_SIZE) * PAGE_SIZE;
    try {
      let folder = await getJson(folderUrl(parts, first, PAGE_SIZE));
      if (mine !== generation) return;
      if (folder.entries.length === 0 && first > 0) {
        // The folder has fewer entries than when it was searched.
        first = 0;
        folder = await getJson(folderUrl(parts, first, PAGE_SIZE));
        if (mine !== generation) return;
      }
      shown = { parts, size: Number(folder.sizeBytes) || 0, first, next: first + folder.entries.length, total: Number(folder.total) || 0 };
      body.replaceChildren(...rowsOf(folder, shown));
      setStatus(shown.total === 0 ? "This folder is empty." : "");
      const found = body.querySelector("tr.found");
      if (found) found.scrollIntoView({ block: "center" });
    } catch (error) {
      if (mine !== generation) return;
      shown = null;
      body.replaceChildren();
      setStatus(error.message);
    }
    renderPaging();
    highlight = null;
  }

  // Loads the page after the entries shown (`later`) or the one before them.
  async function loadPage(later) {
    const view = shown;
    if (!view) return;
    const mine = generation;
    const button = $(later ? "load-more" : "load-earlier");
    const offset = later ? view.next : Math.max(0, view.first - PAGE_SIZE);
    button.disabled = true;
    try {
      const folder = await getJson(folderUrl(view.parts, offset, later ? PAGE_SIZE : view.first - offset));
      if (mine !== generation) return;
      const rows = rowsOf(folder, view);
      view.total = Number(folder.total) || 0;
      if (later) {
        $("entries-body").append(...rows);
        // None left, though the total said so: the catalog changed meanwhile.
        view.next = rows.length === 0 ? view.total : view.next + rows.length;
      } else {
        $("entries-body").prepend(...rows);
        view.first = offset;
      }
      setStatus("");
    } catch (error) {
      if (mine === generation) setStatus(error.message);
    } finally {
      button.disabled = false;
    }
    if (mine === generation) renderPaging();
  }

  function showFolderView() {
    $("find-results").hidden = true;
    $("folder-view").hidden = false;
  }

  async function find(event) {
    event.preventDefault();
    const query = $("find-input").value.trim();
    if (!query) {
      showFolderView();
      return;
    }
    $("find-status").textContent = "Searching\u2026";
    $("find-list").replaceChildren();
    $("find-results").hidden = false;
    $("folder-view").hidden = true;
    try {
      const answer = await getJson(base + "/find?q=" + encodeURIComponent(query));
      const items = answer.matches.map((match) => {
        const item = document.createElement("li");
        const link = document.createElement("a");
        const folder = Array.isArray(match.path) ? match.path.map(String) : [];
        link.href = pathHash(folder);
        link.textContent = String(match.name);
        link.addEventListener("click", () => {
          highlight = { name: String(match.name), index: match.index };
          showFolderView();
          if (location.hash === link.getAttribute("href")) showFolder();
        });
        const where = document.createElement("span");
        where.className = "where";
        where.textContent = "in /" + folder.join("/") + " \u00b7 " + formatBytes(match.sizeBytes);
        item.dataset.type = match.type === "file" ? "file" : "folder";
        item.append(link, where);
        return item;
      });
      $("find-list").replaceChildren(...items);
      const count = items.length;
      $("find-status").textContent = count === 0
        ? "Nothing in this drive matches \u201c" + query + "\u201d."
        : (answer.truncated ? "First " + count : String(count)) + (count === 1 ? " match" : " matches") + " for \u201c" + query + "\u201d.";
    } catch (error) {
      $("find-status").textContent = error.message;
    }
  }

  async function start() {
    $("find-form").addEventListener("submit", find);
    $("find-close").addEventListener("click", showFolderView);
    $("load-more").addEventListener("click", () => loadPage(true));
    $("load-earlier").addEventListener("click", () => loadPage(false));
    window.addEventListener("hashchange", showFolder);
    try {
      await loadSummary();
    } catch (error) {
      setStatus(error.message);
      return;
    }
    await showFolder();
    // A page left open follows the drive's mount state.
    setInterval(() => loadSummary().catch(() => {}), 60000);
  }

  start();
})();
)JS";

// Colours are custom properties, so the dark scheme redefines those alone. Selectors follow what
// the script sets: data-type picks the folder or file icon, data-mounted="false" greys the badge,
// and the class `found` marks a search match. Icons are drawn with ::before, so no image is
// fetched. The rule for button.paging[hidden] is needed because display: block on the same class
// would override the browser's hiding of hidden elements, and the buttons would show with nothing
// left to load. The bar's fill width comes from the script, as a percentage of the folder's size.
const char* const kPublicPageStyle = R"CSS(:root {
  color-scheme: light dark;
  --bg: #f4f5f7;
  --card: #ffffff;
  --text: #1b1d21;
  --muted: #667085;
  --line: #e3e6ea;
  --accent: #2f6fdf;
  --bar: #7aa7f0;
  --found: #fff4c2;
}
@media (prefers-color-scheme: dark) {
  :root { --bg: #14161a; --card: #1d2026; --text: #e8eaed; --muted: #9aa3af; --line: #2e323a; --accent: #7aa7f0; --bar: #3f6fbf; --found: #4a4220; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font: 15px/1.45 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 960px; margin: 0 auto; padding: 24px 16px 48px; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 12px; padding: 18px 20px; margin-bottom: 16px; }
h1 { margin: 0 0 6px; font-size: 26px; word-break: break-word; }
.eyebrow { margin: 0 0 2px; color: var(--muted); font-weight: 600; word-break: break-word; }
.meta { margin: 0 0 12px; color: var(--muted); display: flex; gap: 12px; align-items: center; flex-wrap: wrap; }
.badge { border-radius: 999px; padding: 2px 10px; font-size: 13px; font-weight: 600; background: #e7f6ec; color: #18794e; }
.badge[data-mounted="false"] { background: #f1f2f4; color: #5b6472; }
dl { display: grid; grid-template-columns: repeat(auto-fit, minmax(140px, 1fr)); gap: 10px 18px; margin: 0; }
dt { color: var(--muted); font-size: 13px; }
dd { margin: 0; font-weight: 600; }
form { display: flex; gap: 8px; margin-bottom: 14px; }
input[type="search"] { flex: 1; font: inherit; padding: 8px 10px; border: 1px solid var(--line); border-radius: 8px; background: transparent; color: inherit; }
button { font: inherit; padding: 8px 14px; border-radius: 8px; border: 0; background: var(--accent); color: #fff; cursor: pointer; }
button.secondary { background: transparent; color: var(--accent); border: 1px solid var(--line); }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
#crumbs { margin-bottom: 10px; word-break: break-word; }
#crumbs .sep { color: var(--muted); margin: 0 6px; }
#crumbs [aria-current] { font-weight: 600; }
table { width: 100%; border-collapse: collapse; table-layout: fixed; }
th { text-align: left; color: var(--muted); font-weight: 600; font-size: 13px; border-bottom: 1px solid var(--line); padding: 6px 8px; }
td { border-bottom: 1px solid var(--line); padding: 7px 8px; vertical-align: middle; }
td.name { word-break: break-word; }
tr[data-type="folder"] td.name a::before { content: ""; display: inline-block; width: 15px; height: 11px; border-radius: 2px; background: #e3b341; margin-right: 8px; vertical-align: -1px; }
tr[data-type="file"] td.name span::before { content: ""; display: inline-block; width: 9px; height: 12px; border: 1.5px solid var(--muted); border-radius: 2px; margin: 0 10px 0 2px; vertical-align: -2px; }
.items { color: var(--muted); font-size: 12px; margin-left: 8px; }
th.size, td.size { width: 110px; text-align: right; white-space: nowrap; }
th.share, td.share { width: 30%; }
.bar { height: 10px; border-radius: 5px; background: var(--line); overflow: hidden; }
.bar span { display: block; height: 100%; background: var(--bar); }
tr.found td { background: var(--found); }
#status, #find-status, #page-status { color: var(--muted); margin: 10px 0 0; }
button.paging { display: block; margin: 10px auto 0; }
button.paging[hidden] { display: none; }
button:disabled { opacity: 0.6; cursor: default; }
#find-list { list-style: none; margin: 8px 0 14px; padding: 0; }
#find-list li { padding: 6px 0; border-bottom: 1px solid var(--line); word-break: break-word; }
#find-list .where { color: var(--muted); font-size: 13px; margin-left: 8px; }
)CSS";

}  // namespace lumora::broker
