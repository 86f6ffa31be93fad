// Launches Debian's chromium through playwright-core, one fresh profile per
// context, with every background service of the browser switched off so a
// test's network traffic is only what the page does.
import { chromium } from "playwright-core";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const CHROMIUM = process.env.LUMORA_CHROMIUM || "/usr/bin/chromium";

export const CHROMIUM_FLAGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Opens a browser with its own temporary profile. `options` go to the
// context (httpCredentials, viewport, ...). Returns { context, page, close }.
export async function openBrowser(options = {}) {
  const profile = mkdtempSync(join(tmpdir(), "lumora-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    ...options,
  });
  const page = context.pages()[0] || (await context.newPage());
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  return {
    context,
    page,
    errors,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The address the page probes for internet access in these tests; the agent
// or stub names it in /auth-config and each test routes it.
export const WATCH_URL = "https://connectivity.lumora.test/generate_204";

// Routes the connectivity check: reachable answers 204, otherwise the
// request fails as it does without a network. Returns a setter.
export async function routeConnectivity(context, reachable = true) {
  const state = { reachable, probes: 0 };
  await context.route(WATCH_URL, (route) => {
    state.probes += 1;
    return state.reachable ? route.fulfill({ status: 204, body: "" }) : route.abort("internetdisconnected");
  });
  return state;
}
