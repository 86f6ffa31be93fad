// The set-up of the tests that use the page as a signed-in administrator
// would: a reference broker, the real agent paired with it, and a browser
// signed in with the internet reachable.
import { mkdtempSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import { openBrowser, routeConnectivity, WATCH_URL } from "./browser.mjs";
import { RealAgent, ADMIN_USER, ADMIN_PASSWORD, ReferenceBroker, pairAgent } from "./real_agent.mjs";

// Runs body({page, browser, agent, broker}) with them; a failure carries the
// agent's log, and everything is stopped afterwards.
export async function withPairedAgent(body) {
  const broker = await new ReferenceBroker(mkdtempSync(join(tmpdir(), "lumora-broker-"))).start();
  const agent = new RealAgent({ env: { CONNECTIVITY_CHECK_URL: WATCH_URL, SCAN_ON_SHUTDOWN: "0" } });
  await agent.start();
  const browser = await openBrowser({ httpCredentials: { username: ADMIN_USER, password: ADMIN_PASSWORD, send: "always" } });
  try {
    await routeConnectivity(browser.context, true);
    await pairAgent(broker);
    return await body({ page: browser.page, browser, agent, broker });
  } catch (error) {
    error.message += "\n--- agent log ---\n" + agent.log();
    throw error;
  } finally {
    await browser.close();
    await agent.stop();
    await broker.stop();
  }
}
