// Drives the desktop program's real window through WebKitWebDriver and checks one behaviour of the shell.
// Usage: node window_test.mjs <case> <program> <artefact folder>
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { agentConnected } from '../window_driver/bridge_burst.mjs';
import { BridgePeer, configuredNode, NODE_ID } from '../window_driver/bridge_peer.mjs';
import { APP_ORIGIN, fail, freePort, pageMounted, report, settleForPicture, withRunningWindow, withWindow } from '../window_driver/webdriver.mjs';

const [caseName, program, artefacts] = process.argv.slice(2);
const TITLE = 'Halvaro Node Agent';

// Probes until `probe` gives a true value, which it returns; fails after `limit` ms.
async function until(what, probe, limit) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) fail(`${what}: not within ${limit} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100)); // back-off between probes
  }
}

// The processes below `root`, read from /proc: pid, parent pid and command name.
function descendants(root) {
  const table = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${name}/stat`, 'utf8');
    } catch {
      continue; // ended meanwhile
    }
    // "pid (comm) state ppid ...", where the command name may hold spaces and parentheses.
    const close = stat.lastIndexOf(')');
    table.push({ pid: Number(name), ppid: Number(stat.slice(close + 2).split(' ')[1]), comm: stat.slice(stat.indexOf('(') + 1, close) });
  }
  const found = [];
  for (let parents = new Set([root]); parents.size > 0;) {
    const children = table.filter((p) => parents.has(p.ppid));
    found.push(...children);
    parents = new Set(children.map((p) => p.pid));
  }
  return found;
}
// The kernel keeps 15 characters of a command name.
const webProcesses = (root) => descendants(root).filter((p) => p.comm === 'WebKitWebProces');

// Starts the program without a driver, in folders of a fresh temporary home of its own, with `extra` added to
// this environment. The caller ends the child and removes the home.
function startInFreshHome(extra) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'halvaro-window-'));
  const runtime = path.join(home, 'runtime');
  mkdirSync(runtime, { mode: 0o700 });
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_RUNTIME_DIR: runtime,
    ...extra,
  };
  return { home, child: spawn(program, [], { env, stdio: ['ignore', 'inherit', 'inherit'] }) };
}

// The top-level window titled `TITLE` as the X server has it, and the size limits it asks the window manager
// for. Under the tests' virtual display no window manager runs, so the position is the program's own.
function windowOnScreen() {
  const info = (args) => execFileSync('xwininfo', args, { encoding: 'utf8' });
  const field = (text, name) => Number(text.match(new RegExp(`${name}:\\s+(-?\\d+)`))?.[1]);
  const screen = info(['-root']);
  const own = info(['-name', TITLE]);
  const hints = execFileSync('xprop', ['-name', TITLE, 'WM_NORMAL_HINTS'], { encoding: 'utf8' });
  const minimum = hints.match(/minimum size: (\d+) by (\d+)/);
  return {
    screen: [field(screen, 'Width'), field(screen, 'Height')],
    at: [field(own, 'Absolute upper-left X'), field(own, 'Absolute upper-left Y')],
    size: [field(own, 'Width'), field(own, 'Height')],
    minimum: minimum ? [Number(minimum[1]), Number(minimum[2])] : null,
  };
}

// Listens to "automation:event" in the page, has the program emit `count` of them tagged `tag`, and gives
// what the page saw: the numbers of the events with that tag, and the tags of any others.
async function emitAndCollect(session, count, tag) {
  return session.script(`
    const [count, tag, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
    const seen = [];
    const others = [];
    const stop = window.__HALVARO_SHELL__.listen('automation:event', ({ payload }) => {
      if (payload.seq === count) return; // the closing event of every emission
      if (payload.tag === tag) seen.push(payload.seq);
      else others.push(payload.tag ?? null);
      if (seen.length >= count) finish(null);
    });
    const timer = setTimeout(() => finish('time-out'), 20000);
    function finish(why) {
      clearTimeout(timer);
      stop();
      done({ why, seen, others });
    }
    window.__HALVARO_SHELL__.invoke('automation_emit_events', { count, threads: 4, tag })
      .catch((error) => finish('invoke failed: ' + error));`, [count, tag]);
}

function checkCollected(what, outcome, count) {
  if (outcome.why !== null) fail(`${what}: ${outcome.why} after ${outcome.seen.length} events`);
  const out = outcome.seen.findIndex((seq, at) => seq !== at);
  if (outcome.seen.length !== count || out !== -1) fail(`${what}: ${outcome.seen.length} events, first out of order at ${out}`);
  if (outcome.others.length > 0) fail(`${what}: the page also got events of ${JSON.stringify([...new Set(outcome.others)])}`);
}

// The window runs a document of its own that has mounted again since `mark` was set on an earlier one, and
// that document's shell answers.
async function freshPage(session, limit) {
  return until('the page back, mounted, answering agent:ping', async () => {
    try {
      const page = await session.script(`
        const done = arguments[arguments.length - 1];
        if (window.__earlierDocument === true || !window.__HALVARO_SHELL__ || !(document.querySelector('#app')?.children.length > 0)) {
          return done(null);
        }
        window.electron.invoke('agent:ping').then((value) => done({ value }), (error) => done({ error: String(error) }));`,
      [], 5_000);
      return page?.value === 'pong' ? page : null;
    } catch {
      return null; // the session has no page to run in while the process is down
    }
  }, limit);
}

const markDocument = (session) => session.script(`window.__earlierDocument = true; arguments[arguments.length - 1](true);`);

// The program under the driver, and the automation address through which a second driver can take it over
// once the first has ended its session (as it does when the page's process dies).
function programUnder(driver) {
  const agent = descendants(driver.pid).find((p) => p.comm === 'halvaro-agent');
  if (!agent) fail(`no program under the driver (${JSON.stringify(descendants(driver.pid))})`);
  const target = readFileSync(`/proc/${agent.pid}/environ`, 'utf8').split('\0')
    .find((entry) => entry.startsWith('WEBKIT_INSPECTOR_SERVER='))?.slice('WEBKIT_INSPECTOR_SERVER='.length);
  if (!target) fail('the program runs without the automation address');
  return { agent, target };
}

// What the top bar's connection badge and the dashboard's node field show.
const frameShows = (session) => session.script(`
  const done = arguments[arguments.length - 1];
  done({ badge: document.querySelector('[data-test="connection-badge"]')?.innerText.trim() ?? null,
         node: document.querySelector('[data-test="node-id"]')?.innerText.trim() ?? null });`, [], 5_000);

const cases = {
  async page(session) {
    const url = await session.call('GET', '/url');
    if (!url.startsWith(APP_ORIGIN)) fail(`the page is at ${url}, not on ${APP_ORIGIN}`);
    const title = await session.call('GET', '/title');
    if (title !== 'Node Agent Desktop') fail(`the page's title is "${title}"`);
    const shell = await session.script(`
      const done = arguments[arguments.length - 1];
      const shell = window.__HALVARO_SHELL__;
      done({ frozen: Object.isFrozen(shell), keys: Object.keys(shell).sort(), secure: window.isSecureContext });`);
    if (!shell.frozen || shell.keys.join() !== 'invoke,listen') fail(`the shell object is ${JSON.stringify(shell)}`);
    if (!shell.secure) fail('the page is not a secure context');

    // The window as the desktop sees it: titled with the product's name, opened at 1400 by 900 and centred on
    // the screen, and asking not to be made smaller than 1000 by 700.
    const opened = windowOnScreen();
    const centred = [(opened.screen[0] - 1400) / 2, (opened.screen[1] - 900) / 2];
    if (opened.size.join() !== '1400,900' || opened.at.join() !== centred.join() || opened.minimum?.join() !== '1000,700') {
      fail(`the window opened as ${JSON.stringify(opened)}, not 1400x900 at ${centred} with a minimum of 1000x700`);
    }

    // The page's own policy holds: a script written into the document does not run, and says why.
    const inline = await session.script(`
      const done = arguments[arguments.length - 1];
      const timer = setTimeout(() => done({ ran: window.__inlineRan === true, directive: null }), 5000);
      document.addEventListener('securitypolicyviolation', (violation) => {
        clearTimeout(timer);
        done({ ran: window.__inlineRan === true, directive: violation.effectiveDirective });
      }, { once: true });
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true;';
      document.head.appendChild(script);`);
    if (inline.ran || !String(inline.directive).startsWith('script-src')) {
      fail(`an inline script ${inline.ran ? 'ran' : 'was not run'}; the policy reported ${inline.directive}`);
    }

    // The route guard asks the native side first; shoot once the routed screen has its text and has settled.
    // Nothing is asserted on the picture.
    const drawn = await session.script(`
      const done = arguments[arguments.length - 1];
      const until = Date.now() + 10000;
      const look = () => {
        const text = document.querySelector('#app') ? document.querySelector('#app').innerText.trim() : '';
        if (text.length > 0 && location.hash.length > 1) return done(true);
        if (Date.now() > until) return done(false);
        requestAnimationFrame(look);
      };
      look();`);
    if (!drawn) fail('the page drew no screen within 10 s');
    await settleForPicture(session);
    const png = await session.call('GET', '/screenshot');
    mkdirSync(artefacts, { recursive: true });
    const file = path.join(artefacts, 'window.png');
    writeFileSync(file, Buffer.from(png, 'base64'));
    console.log(`screenshot: ${file}`);

    // Asked to shrink below its limits, the window stops at them.
    await session.call('POST', '/window/rect', { width: 800, height: 600 });
    const shrunk = windowOnScreen().size;
    if (shrunk.join() !== '1000,700') fail(`asked for 800x600, the window became ${shrunk.join('x')}`);
  },

  async ping(session) {
    const outcome = await session.script(`
      const done = arguments[arguments.length - 1];
      window.electron.invoke('agent:ping').then((value) => done({ value }), (error) => done({ error: String(error) }));`);
    if (outcome.value !== 'pong') fail(`agent:ping gave ${JSON.stringify(outcome)}`);
  },

  async unknown(session) {
    const outcome = await session.script(`
      const done = arguments[arguments.length - 1];
      window.__HALVARO_SHELL__.invoke('x', {}).then(
        (value) => done({ resolved: value === undefined ? 'undefined' : value }),
        (error) => done({ type: typeof error, text: typeof error === 'string' ? error : String(error) }));`);
    if (outcome.type !== 'string' || outcome.text !== 'Command x not found') {
      fail(`an unknown command gave ${JSON.stringify(outcome)}`);
    }
  },

  async events(session) {
    const count = 500;
    const outcome = await session.script(`
      const [count, done] = [arguments[0], arguments[arguments.length - 1]];
      const seen = [];
      let last = null;
      const stop = window.__HALVARO_SHELL__.listen('automation:event', ({ payload }) => {
        if (payload.seq === count) last = payload;
        else seen.push(payload.seq);
        if (last !== null && seen.length >= count) finish();
      });
      const timer = setTimeout(() => finish('time-out'), 20000);
      function finish(why) {
        clearTimeout(timer);
        stop();
        const proto = last && Object.prototype.hasOwnProperty.call(last, '__proto__')
          ? JSON.stringify(Object.getOwnPropertyDescriptor(last, '__proto__').value) : null;
        done({ why: why ?? null, seen, text: last && last.text, proto, polluted: ({}).polluted ?? null,
               lastPrototypeIsObject: last !== null && Object.getPrototypeOf(last) === Object.prototype });
      }
      window.__HALVARO_SHELL__.invoke('automation_emit_events', { count, threads: 4 })
        .catch((error) => finish('invoke failed: ' + error));`, [count]);
    if (outcome.why !== null) fail(`events: ${outcome.why} after ${outcome.seen.length} events`);
    const out = outcome.seen.findIndex((seq, at) => seq !== at);
    if (outcome.seen.length !== count || out !== -1) {
      fail(`events out of order or missing: ${outcome.seen.length} seen, first wrong at ${out}: ` +
           `${outcome.seen.slice(Math.max(0, out - 3), out + 3)}`);
    }
    const text = "quotes \" ' ` </script><script>alert(1)</script> \u2028\u2029 \\ ${x} \u{1F600}";
    if (outcome.text !== text) fail(`the awkward text arrived as ${JSON.stringify(outcome.text)}`);
    if (outcome.proto !== '{"polluted":true}') fail(`the __proto__ member arrived as ${outcome.proto}`);
    if (outcome.polluted !== null || !outcome.lastPrototypeIsObject) fail('the payload changed a prototype');
  },

  // A first start: no configuration file, so the page learns the version and goes to onboarding, and the
  // program writes nothing.
  async onboarding(session, home) {
    const outcome = await session.script(`
      const done = arguments[arguments.length - 1];
      const shell = window.__HALVARO_SHELL__;
      let meta = null;
      const stop = shell.listen('agent:event', ({ payload }) => {
        if (payload && payload.event === 'agent:meta') meta = payload.payload;
      });
      const until = Date.now() + 15000;
      (async function check() {
        const state = await shell.invoke('agent_get_current_state', {});
        const onboarding = await shell.invoke('onboarding_get_state', {});
        if (location.hash === '#/onboarding' && (meta !== null || state.meta.version)) {
          stop();
          return done({ hash: location.hash, meta, state, onboarding });
        }
        if (Date.now() > until) {
          stop();
          return done({ hash: location.hash, meta, state, onboarding, why: 'time-out' });
        }
        setTimeout(check, 50); // polls the route and the state, each answered by the program
      })();`);
    if (outcome.why) fail(`onboarding: ${JSON.stringify(outcome)}`);
    const version = outcome.meta?.version ?? outcome.state.meta.version;
    // The program tells WebDriver the same version as the page.
    const { browserName, browserVersion } = session.capabilities;
    if (browserName !== 'halvaro-agent' || browserVersion !== version) {
      fail(`the program told WebDriver it is ${browserName} ${browserVersion}; the page learnt ${version}`);
    }
    if (version !== '0.2.2') fail(`the page learnt the version ${JSON.stringify(version)}`);
    if (outcome.state.wsConnected !== false || outcome.state.nodeId !== null) {
      fail(`a first start reports ${JSON.stringify(outcome.state)}`);
    }
    if (outcome.onboarding.completed !== false) fail(`onboarding state ${JSON.stringify(outcome.onboarding)}`);
    const written = path.join(home, 'config', 'halvaro-agent', 'config.json');
    if (existsSync(written)) fail(`a first start wrote ${written}`);
  },

  // One command of each group, called as the screens call it, answers with the shape the screen reads. A
  // fresh configuration: no node key, and a backend address where nothing listens. The local engine may or
  // may not be there on this machine, so either state passes as long as the shape holds.
  async commands(session) {
    const number = (v) => typeof v === 'number' && Number.isFinite(v);
    const text = (v) => typeof v === 'string';
    const record = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
    const engine = (v) => record(v) && typeof v.installed === 'boolean' && typeof v.running === 'boolean' &&
      Array.isArray(v.models) && v.models.every((model) => record(model) && text(model.name));
    const hardware = { cpu: 'test cpu', memory: 16, gpu: 'none', gpuMemory: 0 };
    const table = [
      ['onboarding:getHardwareSpecs', null,
        (v) => record(v) && text(v.cpu) && text(v.gpu) && number(v.memory) && number(v.gpuMemory)],
      ['dashboard:getSystemMetrics', null,
        (v) => record(v) && Number.isInteger(v.cpuCores) && v.cpuCores >= 1 && number(v.cpuPercent) &&
          number(v.memoryPercent) && number(v.memoryTotalGb) && v.memoryTotalGb > 0 && number(v.memoryUsedGb)],
      ['onboarding:recommendModels', hardware,
        (v) => Array.isArray(v) && v.length === 1 && record(v[0]) && text(v[0].name) && v[0].name !== '' &&
          text(v[0].reason) && v[0].recommended === true && text(v[0].size)],
      ['dashboard:getOllamaStatus', null, engine],
      ['onboarding:checkOllama', null, engine],
      ['models:list', null, (v) => Array.isArray(v)],
      ['wallet:getRewardStats', null, (v) => record(v) && v.ok === true && record(v.data) && v.data.totalEarned === 0],
      ['dashboard:getRecentTasks', null, (v) => record(v) && record(v.stats) && Array.isArray(v.tasks)],
      ['wallet:requestFaucetGas', null, (v) => record(v) && v.ok === true && record(v.data) && v.data.amountEth === '0'],
      // Rejects with the failure's text, as a plain string the screen can show.
      ['onboarding:login', { email: 'node@example.test', password: 'not-a-secret' }, null],
    ];
    const outcomes = await session.script(`
      const [calls, done] = [arguments[0], arguments[arguments.length - 1]];
      (async () => {
        const outcomes = [];
        for (const [channel, arg] of calls) {
          try {
            const value = await (arg === null ? window.electron.invoke(channel) : window.electron.invoke(channel, arg));
            outcomes.push({ value: value === undefined ? 'undefined' : value });
          } catch (error) {
            outcomes.push({ rejected: true, type: typeof error, text: typeof error === 'string' ? error : String(error) });
          }
        }
        return outcomes;
      })().then(done, (error) => done(String(error)));`, [table.map(([channel, arg]) => [channel, arg])]);
    if (!Array.isArray(outcomes) || outcomes.length !== table.length) {
      fail(`the calls gave ${JSON.stringify(outcomes)}`);
    }
    const wrong = [];
    table.forEach(([channel, , check], at) => {
      const outcome = outcomes[at];
      const right = check === null
        ? outcome.rejected === true && outcome.type === 'string' && outcome.text.length > 0
        : outcome.rejected !== true && check(outcome.value);
      if (!right) wrong.push(`${channel} gave ${JSON.stringify(outcome)}`);
    });
    if (wrong.length > 0) fail(wrong.join('; '));
  },

  // A reload by the page right after an emission of events to it, and then the page's process killed: each
  // time a new page comes up whose shell answers and that gets, in order, the events that follow its start
  // and none of an earlier page's. The reload waits for the emission's answer, which follows its last event:
  // an event emitted once the new page has started is the new page's, so an emission still under way at the
  // reload would hand its tail to the new page by right.
  async reload(session, home, { driver, errors }) {
    const count = 200;
    await markDocument(session);
    const emitted = await session.script(`
      const done = arguments[arguments.length - 1];
      window.__HALVARO_SHELL__.invoke('automation_emit_events', { count: 1000, threads: 4, tag: 'old' })
        .then((value) => done(value), (error) => done(String(error)));`);
    if (emitted !== 1001) fail(`the emission before the reload gave ${JSON.stringify(emitted)}`);
    await session.call('POST', '/refresh', {});
    await pageMounted(session);
    await freshPage(session, 15_000);
    checkCollected('after the reload', await emitAndCollect(session, count, 'reloaded'), count);

    // The driver ends its session when the page's process dies, so a second driver takes the program over
    // through the automation address the first one gave it.
    const { agent, target } = programUnder(driver);
    const line = /the page's process ended \(crashed\); reloading the page/g;
    const killed = webProcesses(agent.pid);
    if (killed.length === 0) fail(`no web process under the program (${JSON.stringify(descendants(agent.pid))})`);
    try {
      for (const { pid } of killed) process.kill(pid, 'SIGKILL');
      await errors.waitFor(line, 1, 15_000);
      await withRunningWindow(target, async (again) => {
        await freshPage(again, 30_000);
        checkCollected('after the crash', await emitAndCollect(again, count, 'recovered'), count);
      });
      const now = webProcesses(agent.pid).map((p) => p.pid);
      if (now.length === 0 || now.some((pid) => killed.some((k) => k.pid === pid))) {
        fail(`web processes before the kill ${killed.map((p) => p.pid)}, after ${now}`);
      }
      const said = (errors.text.match(line) ?? []).length;
      if (said !== 1) fail(`the crash was told ${said} times on standard error`);
    } finally {
      process.kill(agent.pid, 'SIGTERM'); // no session of the first driver is left to close its window
    }
  },

  // The page loaded anew after its process ended learns whether the connection is up: connected, then the
  // backend gone and the page saying so, then the page's process killed; the new page must say
  // "Disconnected" as well, although the state command's `wsConnected` still says an agent is stored.
  async connection(session, home, { driver, errors, peer }) {
    await agentConnected(session, 20_000);
    await until('the first page showing the connection', async () => (await frameShows(session)).badge === 'Connected', 15_000);
    await markDocument(session);
    await peer.close();
    await until('the first page showing the connection lost', async () => (await frameShows(session)).badge === 'Disconnected', 15_000);

    const { agent, target } = programUnder(driver);
    const killed = webProcesses(agent.pid);
    if (killed.length === 0) fail(`no web process under the program (${JSON.stringify(descendants(agent.pid))})`);
    try {
      for (const { pid } of killed) process.kill(pid, 'SIGKILL');
      await errors.waitFor(/the page's process ended \(crashed\); reloading the page/g, 1, 15_000);
      await withRunningWindow(target, async (again) => {
        await freshPage(again, 30_000);
        const state = await again.script(`
          const done = arguments[arguments.length - 1];
          window.__HALVARO_SHELL__.invoke('agent_get_current_state', {}).then(done, (error) => done(String(error)));`);
        if (state?.wsConnected !== true) fail(`the state command now says ${JSON.stringify(state)}; the agent should still be stored`);
        // The new page has restored its state once the node's id shows; by then it has also had the news.
        let shown = null;
        try {
          await until('the page loaded anew showing the connection lost', async () => {
            shown = await frameShows(again);
            return shown.node === NODE_ID && shown.badge === 'Disconnected';
          }, 10_000);
        } catch (error) {
          fail(`${error.message}: it shows ${JSON.stringify(shown)}`);
        }
      });
    } finally {
      process.kill(agent.pid, 'SIGTERM'); // no session of the first driver is left to close its window
    }
  },

  async foreign(session) {
    // A loopback page that would report any native access it gets; the window must never show it.
    const hits = [];
    const server = http.createServer((req, res) => {
      hits.push(req.url);
      res.setHeader('content-type', 'text/html');
      res.end(`<title>foreign</title><script>
        const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvaro;
        fetch('/reached?shell=' + (typeof window.__HALVARO_SHELL__));
        if (channel) channel.postMessage({ kind: 'invoke', id: 1, command: 'agent_ping', args: {} })
          .then((reply) => fetch('/answered?' + encodeURIComponent(String(reply))),
                (error) => fetch('/refused'));
      </script>`);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const foreign = `http://127.0.0.1:${server.address().port}/`;
    try {
      try {
        await session.call('POST', '/url', { url: foreign }, 15_000);
      } catch (error) {
        // A refused navigation may be reported as a failed load; only where the window ends up matters.
        if (!error.webdriver) throw error;
      }
      // A navigation started by the page itself, and a subframe, are refused the same way.
      await session.script(`
        const [address, done] = [arguments[0], arguments[arguments.length - 1]];
        const frame = document.createElement('iframe');
        frame.src = address + 'frame';
        document.body.appendChild(frame);
        location.href = address + 'page';
        setTimeout(() => done(true), 0);`, [foreign]);
      // The window still shows the page, and its shell still answers: no navigation took place.
      const url = await session.call('GET', '/url');
      if (!url.startsWith(APP_ORIGIN)) fail(`the window left the page for ${url}`);
      const outcome = await session.script(`
        const done = arguments[arguments.length - 1];
        window.__HALVARO_SHELL__.invoke('agent_ping', {}).then((value) => done(value), (error) => done('error: ' + error));`);
      if (outcome !== 'pong') fail(`after the attempts the page's shell gave ${outcome}`);
      if (hits.length > 0) fail(`the foreign document was loaded: ${hits.join(', ')}`);
    } finally {
      server.close();
    }
  },
};

// Checks of the program started as a user starts it, without WebDriver.
const direct = {
  // WebKit's remote inspector cannot be opened from the environment: with either variable naming a loopback
  // port, nothing listens there once the page's process runs. One start for each, as WebKit heeds only one of
  // them when both are set.
  async inspector() {
    for (const name of ['WEBKIT_INSPECTOR_SERVER', 'WEBKIT_INSPECTOR_HTTP_SERVER']) {
      const port = await freePort();
      const { home, child } = startInFreshHome({ [name]: `127.0.0.1:${port}` });
      try {
        // The inspector would be listening from the web context's start, before its first web process.
        await until('a web process under the program', () => child.exitCode !== null || webProcesses(child.pid).length > 0, 30_000);
        if (child.exitCode !== null) fail(`the program ended with ${child.exitCode}`);
        const listening = await new Promise((resolve) => {
          const socket = net.connect(port, '127.0.0.1');
          socket.once('connect', () => {
            socket.destroy();
            resolve(true);
          });
          socket.once('error', () => resolve(false));
        });
        if (listening) fail(`with ${name}=127.0.0.1:${port} something listens on that port`);
      } finally {
        child.kill('SIGKILL');
        rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
      }
    }
  },

  // The secrets that the configuration takes from the environment reach none of the window's own
  // processes: WebKit starts its web and network processes with the program's environment as it then is.
  async secrets() {
    const secrets = { API_KEY: 'node-key-from-the-environment', OPENAI_API_KEY: 'provider-key-from-the-environment' };
    const { home, child } = startInFreshHome(secrets);
    try {
      await until('a web process under the program', () => child.exitCode !== null || webProcesses(child.pid).length > 0, 30_000);
      if (child.exitCode !== null) fail(`the program ended with ${child.exitCode}`);
      const helpers = descendants(child.pid).filter((p) => p.comm.startsWith('WebKit'));
      if (!helpers.some((p) => p.comm === 'WebKitNetworkPr')) fail(`no network process under the program (${JSON.stringify(helpers)})`);
      const exposed = [];
      for (const { pid, comm } of helpers) {
        const environment = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
        for (const name of Object.keys(secrets)) {
          if (environment.some((entry) => entry.startsWith(`${name}=`))) exposed.push(`${comm} (${pid}) has ${name}`);
        }
      }
      if (exposed.length > 0) fail(exposed.join('; '));
    } finally {
      child.kill('SIGKILL');
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    }
  },
};

// The cases that run against a fake backend (`peer` among their arguments).
const withBackend = new Set(['connection']);

report(caseName, async () => {
  const test = cases[caseName];
  if ((!test && !direct[caseName]) || !program || !artefacts) {
    fail(`usage: window_test.mjs <${[...Object.keys(cases), ...Object.keys(direct)].join('|')}> <program> <artefact folder>`);
  }
  if (direct[caseName]) {
    await direct[caseName]();
  } else if (withBackend.has(caseName)) {
    // A node whose onboarding is done, connected to a fake backend on loopback.
    const peer = await new BridgePeer().start();
    const home = mkdtempSync(path.join(os.tmpdir(), 'halvaro-window-'));
    try {
      await withWindow({ program, still: true, env: configuredNode(home, peer) },
                       (session, given, extra) => test(session, given, { ...extra, peer }));
    } finally {
      await peer.close();
      rmSync(home, { recursive: true, force: true });
    }
  } else {
    await withWindow({ program, still: true }, test);
  }
});
