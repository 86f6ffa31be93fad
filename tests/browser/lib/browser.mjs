// Launches Debian's chromium through playwright-core with every background
// service of the browser switched off, so a test's network traffic is only
// what the page does. One browser process serves a whole test file; each
// test gets a context of its own (its own cookies, storage, permissions and
// cache, as a fresh profile would have), which opens in a fraction of the
// time a browser launch takes.
import { chromium } from "playwright-core";
import { after } from "node:test";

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

// Browsers of this process, by their command-line flags.
const browsers = new Map();

function sharedBrowser(args) {
  const key = JSON.stringify(args);
  if (!browsers.has(key)) {
    browsers.set(key, chromium.launch({ executablePath: CHROMIUM, headless: true, args }));
  }
  return browsers.get(key);
}

after(async () => {
  for (const launched of browsers.values()) await (await launched).close();
  browsers.clear();
});

// Opens a fresh context and its page. `options.args` are the browser's flags
// (CHROMIUM_FLAGS by default); the other options go to the context
// (httpCredentials, viewport, ...). Returns { context, page, errors, close }.
export async function openBrowser({ args = CHROMIUM_FLAGS, ...options } = {}) {
  const browser = await sharedBrowser(args);
  const context = await browser.newContext({
    acceptDownloads: true,
    viewport: { width: 1280, height: 900 },
    ...options,
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error));
  return {
    context,
    page,
    errors,
    async close() {
      await context.close();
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
