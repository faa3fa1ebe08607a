// The WebDriver side of the window tests and the window bench: a small client for WebKitWebDriver, and a
// runner that starts the driver, opens the program's window in a session of its own with a private
// configuration folder, and ends both. Node's built-ins only; every request to the driver has its own
// time-out.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const APP_ORIGIN = 'app://localhost/';
export const CALL_LIMIT_MS = 30_000;

export function fail(message) {
  throw new Error(message);
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export async function request(base, method, route, body, limit = CALL_LIMIT_MS) {
  const response = await fetch(base + route, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(limit),
  });
  const reply = await response.json();
  if (!response.ok) {
    const error = new Error(`${method} ${route}: ${response.status} ${JSON.stringify(reply.value)}`);
    error.webdriver = reply.value;
    throw error;
  }
  return reply.value;
}

// Waits, up to `limit`, for the driver to accept connections.
export async function driverReady(base, driver, limit) {
  const until = Date.now() + limit;
  for (;;) {
    if (driver.exitCode !== null) fail(`WebKitWebDriver ended with ${driver.exitCode}`);
    try {
      const status = await request(base, 'GET', '/status', undefined, 2_000);
      if (status.ready !== false) return;
    } catch (error) {
      if (Date.now() > until) fail(`WebKitWebDriver did not answer within ${limit} ms: ${error.message}`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50)); // back-off between connection attempts
  }
}

// The driver's line when another process took its port first.
const PORT_TAKEN = /Unable to listen for HTTP server/;

// Starts WebKitWebDriver with `args` and `env` on a free port and waits until it answers: `{ base, driver,
// errors }`, `errors` what the driver and the program it starts write to standard error. A port is free when
// it is picked but not held, so a process beside this one (a test's server) can take it before the driver
// listens; the driver then ends at once, and it starts again on another port.
async function startDriver(args, env) {
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const base = `http://127.0.0.1:${port}`;
    const driver = spawn('WebKitWebDriver', [`--port=${port}`, ...args], { stdio: ['ignore', 'inherit', 'pipe'], env });
    const errors = new ErrorOutput();
    driver.stderr.on('data', (chunk) => errors.add(chunk));
    try {
      await driverReady(base, driver, 10_000);
      return { base, driver, errors };
    } catch (error) {
      driver.kill('SIGTERM');
      if (attempt === 3 || driver.exitCode === null) throw error;
      // Its last words may come after its exit.
      if (!driver.stderr.closed) await new Promise((resolve) => driver.stderr.once('close', resolve));
      if (!PORT_TAKEN.test(errors.text)) throw error;
    }
  }
}

export class Session {
  // `capabilities`: what the driver answered the new session with (the program's name and version among them).
  constructor(base, id, capabilities = {}) {
    this.base = base;
    this.id = id;
    this.capabilities = capabilities;
  }
  call(method, route, body, limit) {
    return request(this.base, method, `/session/${this.id}${route}`, body, limit);
  }
  // Runs `body` as an async script: it gets `done` as its last argument.
  script(body, args = [], limit = CALL_LIMIT_MS) {
    return this.call('POST', '/execute/async', { script: body, args }, limit);
  }
}

// The page is mounted (its root has content), so its bridge and listeners are in place.
export async function pageMounted(session) {
  const mounted = await session.script(`
    const done = arguments[arguments.length - 1];
    const until = Date.now() + 15000;
    (function check() {
      if (document.querySelector('#app')?.children.length > 0 && window.__HALVARO_SHELL__) return done(true);
      if (Date.now() > until) return done(false);
      requestAnimationFrame(check);
    })();`);
  if (mounted !== true) fail('the page did not mount within 15 s');
}

// Waits until the page has settled for a picture: the window is `width` wide (when one is given) and no
// animation that ends is running, neither now nor two frames and a moment later (a route's fade, a card
// coming in, one that a frame starts; under the sanitizers a screen shot as soon as it had its text came out
// blank or half drawn). The moment is for the blurred glows, which take that long to reach the frame under
// software GL. Past `limit` ms it stops waiting and the picture shows what there is.
export function settleForPicture(session, width = 0, limit = 10_000) {
  return session.script(`
    const [width, limit, done] = arguments;
    const until = Date.now() + limit;
    const still = () => (width === 0 || Math.abs(window.innerWidth - width) <= 2) && !document.getAnimations().some(
      (a) => a.playState === 'running' && a.effect?.getComputedTiming().endTime !== Infinity);
    (function settled() {
      if (Date.now() > until) return done(false);
      if (!still()) return requestAnimationFrame(settled);
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => (still() ? done(true) : settled()), 400)));
    })();`, [width, limit]);
}

// What the driver and the program it started write to standard error: passed on as it comes, and kept so
// that a test can wait for a line.
export class ErrorOutput {
  constructor() {
    this.text = '';
    this.waiting = [];
  }
  add(chunk) {
    process.stderr.write(chunk);
    this.text += chunk.toString();
    this.waiting = this.waiting.filter((wait) => !wait());
  }
  // Resolves with the number of times `pattern` (a global regular expression) occurs once it occurs at least
  // `count` times; rejects after `limit` ms.
  waitFor(pattern, count, limit) {
    const seen = () => (this.text.match(pattern) ?? []).length;
    if (seen() >= count) return Promise.resolve(seen());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`no ${count}× ${pattern} on standard error within ${limit} ms`)), limit);
      this.waiting.push(() => {
        if (seen() < count) return false;
        clearTimeout(timer);
        resolve(seen());
        return true;
      });
    });
  }
}

// Turns the keyframe animations of the current document off. Every one of the page's repeats for ever (the
// pulses, glows and spinners), and under the virtual display the web process draws each of their frames in
// software: without them the window tests take 40 % less processor time on a quiet machine, and more of it is
// saved on a loaded one, where the tests run longer. Transitions stay: the screens' fade, which the tests
// and `settleForPicture` wait out.
export function stillAnimations(session) {
  return session.script(`
    const done = arguments[arguments.length - 1];
    const style = document.createElement('style');
    style.textContent = '*, *::before, *::after { animation: none !important; }';
    document.head.append(style);
    done(!document.getAnimations().some((animation) => animation instanceof CSSAnimation));`);
}

// Runs `body(session, home, { driver, errors })` against a fresh window of `program`: the driver on a free
// port, the program's configuration and keys in a folder of this run's own (never the machine's), `env` added
// to the program's environment. `driver` is the driver's process (the program is its child), `errors` what
// both write to standard error (an `ErrorOutput`). Ends the session, the driver and the folder whatever `body`
// does. A `home` given by the caller (a later start on the same folder) is the caller's: it is used and kept.
// `still`: the first document's animations are turned off (`stillAnimations`) before `body` runs; the tests
// ask for it, the bench, which measures the page as users get it, does not.
export async function withWindow({ program, args = ['--automation'], env: extra = {}, home: given, still = false }, body) {
  const home = given ?? mkdtempSync(path.join(os.tmpdir(), 'halvaro-window-'));
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    ...extra,
  };
  let started;
  try {
    started = await startDriver([], env);
  } catch (error) {
    if (given === undefined) rmSync(home, { recursive: true, force: true });
    throw error;
  }
  const { base, driver, errors } = started;
  try {
    const created = await request(base, 'POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: program, args },
          timeouts: { script: CALL_LIMIT_MS, pageLoad: 10_000 },
        },
      },
    });
    const session = new Session(base, created.sessionId, created.capabilities);
    try {
      await pageMounted(session);
      if (still && !(await stillAnimations(session))) fail('the page kept its animations');
      return await body(session, home, { driver, errors });
    } finally {
      await session.call('DELETE', '', undefined, 10_000).catch(() => {});
    }
  } finally {
    driver.kill('SIGTERM');
    if (given === undefined) rmSync(home, { recursive: true, force: true });
  }
}

// Runs `body(session)` in a new session with a program already running, through a driver of its own that
// reaches the program's automation at `target` (the program's WEBKIT_INSPECTOR_SERVER). Ends the session and
// that driver, not the program.
export async function withRunningWindow(target, body) {
  const { base, driver } = await startDriver([`--target=${target}`], process.env);
  try {
    const created = await request(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { timeouts: { script: CALL_LIMIT_MS, pageLoad: 10_000 } } },
    });
    const session = new Session(base, created.sessionId);
    try {
      return await body(session);
    } finally {
      await session.call('DELETE', '', undefined, 10_000).catch(() => {});
    }
  } finally {
    driver.kill('SIGTERM');
  }
}

// Ends the process with 0 when `run` resolves, 1 with the failure's text when it throws.
export function report(name, run) {
  run().then(
    () => {
      console.log(`${name}: passed`);
      process.exit(0);
    },
    (error) => {
      console.error(`${name}: FAILED: ${error.message}`);
      process.exit(1);
    },
  );
}
