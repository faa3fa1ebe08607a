// @ts-check
// Runs the built page (ui/dist) in headless Chromium: a loopback file server on an ephemeral port, a fake
// native shell injected before the page's scripts, and every request that is not to loopback aborted.
import { createServer } from 'node:http';
import { readFile, readdir } from 'node:fs/promises';
import { extname, join, normalize, sep } from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const DIST = fileURLToPath(new URL('../../dist/', import.meta.url));

const TYPES = /** @type {Record<string, string>} */ ({
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
});

/**
 * Serves `root` on 127.0.0.1 at an ephemeral port; "/" is the document. Records each path asked for.
 * @param {string} root
 */
export async function startServer(root = DIST) {
  /** @type {string[]} */
  const requested = [];
  const server = createServer(async (req, res) => {
    const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
    requested.push(path);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(normalize(root + sep))) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(undefined)));
  const address = server.address();
  if (address === null || typeof address === 'string') throw new Error('the test server has no port');
  return {
    url: `http://127.0.0.1:${address.port}/`,
    requested,
    close: () => new Promise((resolve) => server.close(() => resolve(undefined))),
  };
}

/** Every file of the build, relative to dist. */
export async function builtFiles() {
  const entries = await readdir(DIST, { recursive: true, withFileTypes: true });
  return entries
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name).slice(DIST.length))
    .sort();
}

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

/**
 * Debian's Chromium. Playwright starts it with a new empty profile of its own and removes it on close.
 */
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    timeout: 30_000,
  });
}

/**
 * For a test file: starts the file server and the browser before its tests and ends both after them. The
 * returned object holds them from the first test on.
 */
export function sharedSession() {
  const session = /** @type {{ server: Awaited<ReturnType<typeof startServer>>, browser: import('playwright-core').Browser }} */ ({});
  before(async () => {
    session.server = await startServer();
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    await session.server?.close();
  });
  return session;
}

/**
 * @typedef {{ value: unknown } | { reject: string } | { pending: true }} Answer
 *   How the fake native side answers a command: with a value, with a bare-text rejection, or never (until
 *   the test calls `window.__fake.settle`).
 */

/**
 * Installed in the page before its scripts run. Stands in for the native shell and lets the test script it
 * through `window.__fake`.
 * @param {Record<string, Answer>} initial
 */
function installFakeShell(initial) {
  /** @type {Record<string, Answer>} */
  const answers = { ...initial };
  /** @type {{ command: string, args: unknown, at: number }[]} */
  const calls = [];
  /** @type {Map<string, Set<(record: { event: string, payload: unknown }) => void>>} */
  const listeners = new Map();
  /** @type {Map<string, ((value: unknown) => void)[]>} */
  const pending = new Map();

  /** @type {any} */ (window).__HALVARO_SHELL__ = {
    /** @param {string} command @param {unknown} args */
    invoke(command, args) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)), at: Date.now() });
      const answer = answers[command];
      if (!answer) return Promise.reject(new Error(`unknown command ${command}`));
      if ('reject' in answer) return Promise.reject(answer.reject);
      if ('pending' in answer) {
        return new Promise((resolve) => {
          const list = pending.get(command) ?? [];
          list.push(resolve);
          pending.set(command, list);
        });
      }
      return Promise.resolve(JSON.parse(JSON.stringify(answer.value)));
    },
    /** @param {string} event @param {(record: { event: string, payload: unknown }) => void} handler */
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      const listener = (/** @type {{ event: string, payload: unknown }} */ r) => handler(r);
      set.add(listener);
      listeners.set(event, set);
      return () => set.delete(listener);
    },
  };

  /** @type {any} */ (window).__fake = {
    calls,
    /** @param {string} command @param {Answer} answer */
    setAnswer(command, answer) {
      answers[command] = answer;
    },
    /** @param {string} command @param {unknown} value */
    settle(command, value) {
      for (const resolve of pending.get(command) ?? []) resolve(value);
      pending.delete(command);
    },
    /** @param {string} event @param {unknown} payload */
    emit(event, payload) {
      for (const listener of [...(listeners.get(event) ?? [])]) {
        try {
          listener({ event, payload });
        } catch (error) {
          console.error('listener failed', error);
        }
      }
    },
  };
}

/** A native side for a node whose onboarding is done and whose agent runs. */
export function completedNode() {
  return /** @type {Record<string, Answer>} */ ({
    onboarding_get_state: { value: { completed: true } },
    agent_get_current_state: {
      value: { meta: { version: '0.2.2' }, nodeId: '4f9a1c2e7b3d8a61', nodeName: 'Node-workstation', wsConnected: true },
    },
    dashboard_get_recent_tasks: { value: { stats: {}, tasks: [] } },
    wallet_get_reward_stats: { value: { data: { totalEarned: 12.5 }, ok: true } },
  });
}

/** The local engine's address, which the page reads itself. */
export const ENGINE_ORIGIN = 'http://127.0.0.1:11434';

/**
 * Answers a request to the local engine with a JSON (or, for a text, raw) body, readable across origins.
 * @param {import('playwright-core').Route} route
 * @param {unknown} body
 * @param {number} [status]
 */
export function engineReply(route, body, status = 200) {
  return route.fulfill({
    status,
    headers: { 'access-control-allow-origin': '*', 'content-type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

/**
 * A page in a new browser context with the fake native side installed, outside requests aborted and page
 * errors collected. Requests to the local engine go to `engine` (recorded in `engineRequests`), and are
 * refused when it is not given, so that no test depends on an engine running on this machine. `clock`
 * installs Playwright's fake clock before the page loads. `close()` ends the context.
 * @param {import('playwright-core').Browser} browser
 * @param {Record<string, Answer>} answers
 * @param {{ clock?: boolean, viewport?: { width: number, height: number },
 *   engine?: (route: import('playwright-core').Route) => unknown }} [options]
 */
export async function openPage(browser, answers, options = {}) {
  const context = await browser.newContext({ viewport: options.viewport ?? { width: 1400, height: 900 } });
  /** @type {string[]} */
  const aborted = [];
  /** @type {string[]} */
  const errors = [];
  /** @type {string[]} */
  const engineRequests = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(ENGINE_ORIGIN + '/')) {
      engineRequests.push(url.slice(ENGINE_ORIGIN.length));
      return options.engine ? options.engine(route) : route.abort('connectionrefused');
    }
    const { hostname } = new URL(url);
    if (hostname === '127.0.0.1' || hostname === '[::1]') return route.continue();
    aborted.push(route.request().url());
    return route.abort();
  });
  if (options.clock) await context.clock.install();
  await context.addInitScript(installFakeShell, answers);
  const page = await context.newPage();
  page.on('pageerror', (error) => errors.push(error.message));
  return { page, aborted, errors, engineRequests, close: () => context.close() };
}

/**
 * The commands the page has called so far, in order.
 * @param {import('playwright-core').Page} page
 * @returns {Promise<string[]>}
 */
export function commands(page) {
  return page.evaluate(() => /** @type {any} */ (window).__fake.calls.map((/** @type {any} */ c) => c.command));
}

/**
 * Emits a native event in the page.
 * @param {import('playwright-core').Page} page
 * @param {string} event
 * @param {unknown} payload
 */
export function emit(page, event, payload) {
  return page.evaluate(([e, p]) => /** @type {any} */ (window).__fake.emit(e, p), /** @type {const} */ ([event, payload]));
}

/**
 * Changes how the fake native side answers `command` from now on.
 * @param {import('playwright-core').Page} page
 * @param {string} command
 * @param {Answer} answer
 */
export function setAnswer(page, command, answer) {
  return page.evaluate(([c, a]) => /** @type {any} */ (window).__fake.setAnswer(c, a), /** @type {const} */ ([command, answer]));
}

/**
 * The calls of `command` so far, with the page's (possibly fake) clock time of each.
 * @param {import('playwright-core').Page} page
 * @param {string} command
 * @returns {Promise<{ command: string, args: unknown, at: number }[]>}
 */
export function callsOf(page, command) {
  return page.evaluate((c) => /** @type {any} */ (window).__fake.calls.filter((/** @type {any} */ x) => x.command === c), command);
}

/**
 * Waits until `predicate`, run in the page with `arg`, returns a true value, asking from here every 25 ms.
 * Playwright's own waitForFunction polls inside the page on animation frames, which a loaded machine starves
 * and which the fake clock can hold, so such a wait could outlast its limit with nothing wrong on the page.
 * @param {import('playwright-core').Page} page
 * @param {(arg: any) => unknown} predicate
 * @param {unknown} [arg]
 * @param {number} [timeout] milliseconds
 */
export async function waitInPage(page, predicate, arg, timeout = 30_000) {
  const until = Date.now() + timeout;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > until) throw new Error(`waited ${timeout} ms in the page for ${predicate}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

/**
 * Waits until the page has called `command` at least `count` times.
 * @param {import('playwright-core').Page} page
 * @param {string} command
 * @param {number} count
 */
export async function calledTimes(page, command, count) {
  await waitInPage(
    page,
    ([c, n]) => /** @type {any} */ (window).__fake.calls.filter((/** @type {any} */ x) => x.command === c).length >= n,
    /** @type {const} */ ([command, count]),
    10_000,
  );
}

/**
 * Answers the held calls of `command` with `value`.
 * @param {import('playwright-core').Page} page
 * @param {string} command
 * @param {unknown} value
 */
export function settle(page, command, value) {
  return page.evaluate(([c, v]) => /** @type {any} */ (window).__fake.settle(c, v), /** @type {const} */ ([command, value]));
}
