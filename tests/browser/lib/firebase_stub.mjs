// A stand-in for the sign-in SDK's app and auth modules, routed by the test
// in place of the pinned vendor modules. The page pins those modules by hash,
// so the test also rewrites the two pins of the page it serves to the stub's
// hashes (what a deployment with its own SDK build would do).
//
// The stub keeps its state in window.__stubAuth: accounts, the signed-in
// user and the auth-state listeners; tests read and drive it from there.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";

export const SDK_APP_URL = "https://www.gstatic.com/firebasejs/11.1.0/firebase-app.js";
export const SDK_AUTH_URL = "https://www.gstatic.com/firebasejs/11.1.0/firebase-auth.js";

export const STUB_ACCOUNT = { email: "operator@lumora.test", password: "right-password", uid: "uid-operator" };

export const STUB_APP_MODULE = `
export function initializeApp(options) {
  window.__stubAppOptions = options;
  return { name: "[DEFAULT]", options };
}
`;

export const STUB_AUTH_MODULE = `
const state = (window.__stubAuth = window.__stubAuth || {
  user: null, listeners: [], persistence: null,
  accounts: { ${JSON.stringify(STUB_ACCOUNT.email)}: { password: ${JSON.stringify(STUB_ACCOUNT.password)}, uid: ${JSON.stringify(STUB_ACCOUNT.uid)} } },
});
const auth = { get currentUser() { return state.user; } };
function setUser(user) {
  // A page may define window.__stubMakeToken(user) to hand out tokens of
  // another form (an unsigned emulator token for the real agent).
  state.user = user ? { ...user, getIdToken: async () =>
    (window.__stubMakeToken ? window.__stubMakeToken(user) : "stub-id-token-" + user.uid) } : null;
  for (const listener of state.listeners) listener(state.user);
}
state.setUser = setUser;
export const browserLocalPersistence = { type: "LOCAL" };
export function getAuth(app) { state.app = app; return auth; }
export async function setPersistence(target, persistence) { state.persistence = persistence.type; }
export async function signInWithEmailAndPassword(target, email, password) {
  const account = state.accounts[email];
  if (!account || account.password !== password) throw new Error("Firebase: Error (auth/invalid-credential).");
  setUser({ email, uid: account.uid });
}
export async function signOut() { setUser(null); }
export function onAuthStateChanged(target, listener) {
  state.listeners.push(listener);
  queueMicrotask(() => listener(state.user));
  return () => {};
}
`;

const sha384 = (text) => "sha384-" + createHash("sha384").update(text).digest("base64");

// The pins in the page as shipped, read from the document itself.
export function pinnedHashes(pageHtml) {
  const map = JSON.parse(/<script type="importmap">([\s\S]*?)<\/script>/.exec(String(pageHtml))[1]);
  return map.integrity;
}

// Routes both SDK modules to `modules` ({app, auth} sources). With `repin`,
// the page served from `pageUrl` has its pins replaced by the hashes of those
// sources; without it the page keeps its own pins.
export async function routeSdk(context, pageUrl, modules = { app: STUB_APP_MODULE, auth: STUB_AUTH_MODULE }, repin = true) {
  const served = { app: 0, auth: 0 };
  await context.route(SDK_APP_URL, (route) => {
    served.app += 1;
    return route.fulfill({ status: 200, contentType: "text/javascript", body: modules.app });
  });
  await context.route(SDK_AUTH_URL, (route) => {
    served.auth += 1;
    return route.fulfill({ status: 200, contentType: "text/javascript", body: modules.auth });
  });
  if (repin) {
    await context.route(pageUrl, async (route) => {
      const response = await route.fetch();
      let html = await response.text();
      const pins = pinnedHashes(html);
      html = html.replace(pins[SDK_APP_URL], sha384(modules.app)).replace(pins[SDK_AUTH_URL], sha384(modules.auth));
      return route.fulfill({ response, body: html });
    });
  }
  return served;
}

// The vendor's own module files of release 11.1.0, from the npm package.
export function vendorSdkModules() {
  const dir = join(import.meta.dirname, "..", "node_modules", "firebase");
  return {
    app: readFileSync(join(dir, "firebase-app.js"), "utf8"),
    auth: readFileSync(join(dir, "firebase-auth.js"), "utf8"),
  };
}

export { sha384 };

// Script for addInitScript: makes the stub hand out unsigned ID tokens as the
// Firebase Auth emulator does, for `projectId`; an agent started with
// FIREBASE_AUTH_EMULATOR_HOST accepts them.
export function emulatorTokenScript(projectId) {
  return `window.__stubMakeToken = (user) => {
    const enc = (o) => btoa(JSON.stringify(o)).replace(/=+$/, "").replace(/\\+/g, "-").replace(/\\//g, "_");
    const now = Math.floor(Date.now() / 1000);
    return enc({ alg: "none", typ: "JWT" }) + "." + enc({
      iss: "https://securetoken.google.com/${projectId}", aud: "${projectId}", sub: user.uid, user_id: user.uid,
      email: user.email, iat: now - 5, auth_time: now - 5, exp: now + 3600,
    }) + ".";
  };`;
}
