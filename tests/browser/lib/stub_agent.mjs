// A small stand-in for the agent's HTTP API, answering the documented
// endpoints from in-memory state that the test changes directly. It serves
// the admin page from agent/admin_page/admin_page.html, the same bytes the
// agent embeds. Used for page behaviour that the real agent cannot be put
// into on demand (firebase sign-in, broker errors, pending counts).
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { WATCH_URL } from "./browser.mjs";

const SOURCE_DIR = process.env.LUMORA_SOURCE_DIR || join(import.meta.dirname, "..", "..", "..");
export const PAGE_HTML = readFileSync(join(SOURCE_DIR, "agent/admin_page/admin_page.html"));

export const LOCAL_SESSION = "stub-local-session-token";

export function makeDrive(slug, fields = {}) {
  return {
    slug,
    projectName: fields.projectName ?? slug,
    volumePath: `/Volumes/${slug}`,
    includeHidden: false,
    isOnline: true,
    cloudPublishPending: false,
    cloudAvailableOnline: false,
    lastCloudPublishError: "",
    lastCloudPublishAt: null,
    lastScanAt: null,
    publicUrl: `https://catalogs.lumora.test/d/${slug}`,
    createdAt: new Date().toISOString(),
    ...fields,
  };
}

export class StubAgent {
  constructor() {
    this.mode = "basic";
    this.authConfigStatus = 200;
    this.firebaseWebConfig = { apiKey: "k", authDomain: "d", projectId: "p", appId: "a" };
    this.localOfflineAuthAvailable = false;
    this.session = { remoteSync: { enabled: true, mode: "broker", brokerLastError: "" }, cloudPublish: { pendingCount: 0 } };
    this.volumes = [];
    this.drives = [];
    this.failVolumes = false;
    this.failScan = new Set();
    this.deferScan = new Set();
    this.offlineScan = new Set();  // the drive's volume is not there
    this.brokenScan = new Set();   // the scan itself fails
    this.volumeRoots = undefined;  // where the agent says it looked for volumes
    this.scans = [];  // what GET /api/scans lists
    this.searchResults = [];  // what GET /api/search finds, whatever the query
    this.requests = [];
    this.server = createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, "127.0.0.1", resolve));
    this.origin = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  apiCalls(method, path) {
    return this.requests.filter((r) => r.method === method && (path === undefined || r.path === path));
  }

  async handle(req, res) {
    const url = new URL(req.url, "http://stub");
    let body = "";
    for await (const chunk of req) body += chunk;
    const entry = { method: req.method, path: url.pathname, search: url.search, headers: req.headers, body };
    this.requests.push(entry);
    const send = (status, payload, headers = {}) => {
      res.writeHead(status, { "Content-Type": "application/json", ...headers });
      res.end(JSON.stringify(payload));
    };
    const offlineCookie = this.mode === "firebase" && this.localOfflineAuthAvailable
      ? { "Set-Cookie": `kd_local_session=${LOCAL_SESSION}; Max-Age=43200; Path=/; HttpOnly; SameSite=Strict` }
      : {};

    if (url.pathname === "/" && req.method === "GET") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", ...offlineCookie });
      res.end(PAGE_HTML);
      return;
    }
    if (url.pathname === "/auth-config") {
      if (this.authConfigStatus !== 200) return send(this.authConfigStatus, { detail: "Internal Server Error" });
      const config = { mode: this.mode, onlineAdminUrl: "https://admin.lumora.test/", internetWatchUrl: WATCH_URL };
      if (this.mode === "firebase") {
        config.firebaseWebConfig = this.firebaseWebConfig;
        config.localOfflineAuthAvailable = this.localOfflineAuthAvailable;
      }
      return send(200, config, { "Cache-Control": "no-store", ...offlineCookie });
    }
    if (!url.pathname.startsWith("/api/")) return send(404, { detail: "Not Found" });

    if (this.mode === "firebase") {
      const auth = req.headers.authorization || "";
      const cookie = req.headers.cookie || "";
      entry.identity = auth.startsWith("Bearer ") ? auth.slice(7)
        : cookie.includes(`kd_local_session=${LOCAL_SESSION}`) && this.localOfflineAuthAvailable ? "local-session" : "";
      if (!entry.identity) {
        return send(401, { detail: "Valid sign-in token required. If internet is unavailable, complete one-time online sign-in/pairing first, then use http://127.0.0.1:8787/ for offline local access." });
      }
    }
    const json = () => { try { return JSON.parse(body); } catch { return undefined; } };
    const findDrive = (slug) => this.drives.find((d) => d.slug === slug);
    const parts = url.pathname.split("/").slice(2).map(decodeURIComponent); // after /api/

    if (url.pathname === "/api/session") return send(200, this.session);
    if (url.pathname === "/api/mounted-volumes" && this.failVolumes) return send(500, { detail: "Volume listing failed." });
    if (url.pathname === "/api/mounted-volumes") {
      return send(200, { volumes: this.volumes, source: "system", ...(this.volumeRoots ? { volumeRoots: this.volumeRoots } : {}) });
    }
    if (url.pathname === "/api/drives" && req.method === "GET") return send(200, { drives: this.drives });
    if (url.pathname === "/api/scans" && req.method === "GET") return send(200, { scans: this.scans });
    // Downloads: a body naming what was asked, and the file name as the
    // agent suggests it.
    const download = (type, content, fileName, fullName) => {
      const disposition = `attachment; filename="${fileName}"` +
        (fullName ? `; filename*=UTF-8''${encodeURIComponent(fullName)}` : "");
      res.writeHead(200, { "Content-Type": type, "Content-Disposition": disposition });
      res.end(content);
    };
    if (url.pathname === "/api/search" && req.method === "GET") {
      const results = this.searchResults;
      return send(200, { query: url.searchParams.get("q"), results, total: results.length, totalCapped: false, indexing: false });
    }
    if (url.pathname === "/api/search/export.csv" && req.method === "GET") {
      return download("text/csv; charset=utf-8; header=present", `matches of ${url.searchParams.get("q")}\r\n`,
        "search-matches-files.csv");
    }
    if (url.pathname === "/api/labels.pdf" && req.method === "GET") {
      const slugs = (url.searchParams.get("slugs") || "").split(",");
      const unknown = slugs.find((slug) => !findDrive(slug));
      if (unknown !== undefined) return send(404, { detail: `Drive not found: ${unknown}` });
      return download("application/pdf", `%PDF-stub ${url.searchParams.get("paper")} ${slugs.join(",")}`,
        "Sheet-labels-a4.pdf");
    }
    if (url.pathname === "/api/drives" && req.method === "POST") {
      const { projectName, volumePath, includeHidden } = json() || {};
      if (!this.volumes.some((v) => v.path === volumePath)) {
        return send(400, { detail: "Selected path is not an available directory." });
      }
      const slug = String(projectName).toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "") + "-x1";
      const drive = makeDrive(slug, { projectName, volumePath, includeHidden: Boolean(includeHidden),
        lastScanAt: new Date().toISOString(), cloudPublishPending: this.session.remoteSync.enabled !== true });
      this.drives.unshift(drive);
      return send(200, { drive });
    }
    if (url.pathname === "/api/drives/import" && req.method === "POST") {
      const { backup, overwriteExisting } = json() || {};
      const record = backup && backup.drive;
      if (!record || typeof record !== "object") return send(400, { detail: "Backup is missing required drive metadata." });
      const existing = findDrive(record.slug);
      if (existing && !overwriteExisting) {
        return send(409, { detail: `A project with Catalog ID "${record.slug}" already exists.` });
      }
      const drive = makeDrive(record.slug, { projectName: record.projectName });
      this.drives = this.drives.filter((d) => d.slug !== record.slug);
      this.drives.unshift(drive);
      return send(200, { drive });
    }
    if (parts[0] === "drives" && parts.length >= 2) {
      const drive = findDrive(parts[1]);
      if (!drive) return send(404, { detail: "Drive not found" });
      if (parts[2] === "scan" && parts.length === 3 && req.method === "POST") {
        if (this.failScan.has(drive.slug)) return send(400, { detail: "Catalog publish failed: broker unreachable" });
        if (this.brokenScan.has(drive.slug)) {
          return send(400, { detail: `Cannot read drive contents at ${drive.volumePath}. Grant Lumora Agent access to this drive and retry.` });
        }
        if (this.offlineScan.has(drive.slug)) return send(200, { slug: drive.slug, status: "offline" });
        drive.lastScanAt = new Date().toISOString();
        if (this.deferScan.has(drive.slug)) {
          return send(200, { slug: drive.slug, status: "online", changed: true, publishDeferred: true, warning: "Catalog publish failed: offline" });
        }
        return send(200, { slug: drive.slug, status: "online", changed: true });
      }
      if (parts[2] === "export.csv" && req.method === "GET") {
        return download("text/csv; charset=utf-8; header=present", `files of ${drive.slug}\r\n`,
          `${drive.slug}-files.csv`, drive.fileNameFull);
      }
      if (parts[2] === "report.pdf" && req.method === "GET") {
        return download("application/pdf", `%PDF-stub report ${drive.slug} ${url.searchParams.get("paper")}`,
          `${drive.slug}-report-a4.pdf`);
      }
      if (parts[2] === "backup" && req.method === "GET") {
        return send(200, { backup: { schemaVersion: 1, source: "keldra-agent", drive, catalog: drive.catalog ?? null } });
      }
      if (parts.length === 2 && req.method === "PATCH") {
        const { projectName } = json() || {};
        drive.projectName = String(projectName).trim();
        return send(200, { drive });
      }
      if (parts.length === 2 && req.method === "DELETE") {
        this.drives = this.drives.filter((d) => d !== drive);
        return send(200, { deleted: true, drive });
      }
    }
    return send(404, { detail: "Not Found" });
  }
}
