// Drives the desktop program's real window through WebKitWebDriver and checks one behaviour of the shell.
// Usage: node window_test.mjs <case> <program> <artefact folder>
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { APP_ORIGIN, fail, report, withWindow } from './webdriver.mjs';

const [caseName, program, artefacts] = process.argv.slice(2);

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
    // The route guard asks the native side first; shoot once the routed screen has its text, and a moment
    // later, for the picture only: under software rendering the page's blurred glows take that long to reach
    // the window's frame. Nothing is asserted on the picture.
    const drawn = await session.script(`
      const done = arguments[arguments.length - 1];
      const until = Date.now() + 10000;
      const look = () => {
        const text = document.querySelector('#app') ? document.querySelector('#app').innerText.trim() : '';
        if (text.length > 0 && location.hash.length > 1) return setTimeout(() => done(true), 1500);
        if (Date.now() > until) return done(false);
        requestAnimationFrame(look);
      };
      look();`);
    if (!drawn) fail('the page drew no screen within 10 s');
    const png = await session.call('GET', '/screenshot');
    mkdirSync(artefacts, { recursive: true });
    const file = path.join(artefacts, 'window.png');
    writeFileSync(file, Buffer.from(png, 'base64'));
    console.log(`screenshot: ${file}`);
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

report(caseName, async () => {
  const test = cases[caseName];
  if (!test || !program || !artefacts) {
    fail(`usage: window_test.mjs <${Object.keys(cases).join('|')}> <program> <artefact folder>`);
  }
  await withWindow({ program }, test);
});
