// The user's journey through the real window: a first start through onboarding against a stand-in backend,
// engine and engine download; a task; the backend dropping and refusing the connection; closing the window;
// a second start; a second launch beside it. Screenshots of every screen at two window sizes.
// Usage: node journey.mjs <program> <journey_double> <artefact folder>
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fail, report, settleForPicture, withWindow } from '../window_driver/webdriver.mjs';

const [program, doubleProgram, artefacts] = process.argv.slice(2);
const SIZES = [
  [1400, 900],
  [1000, 700],
];
const NODE_ID = 'node-journey-1';
const API_KEY = 'journey-key-1';
const GPU = 'NVIDIA GeForce RTX 4090';
const ARCHIVE = process.arch === 'arm64' ? 'ollama-linux-arm64.tgz' : 'ollama-linux-amd64.tgz';

// ---- the stand-ins ---------------------------------------------------------------------------------

// The double program: one JSON line per command, in order.
class World {
  static async start(releaseDir) {
    const child = spawn(doubleProgram, [releaseDir], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = readline.createInterface({ input: child.stdout });
    const waiting = [];
    const early = [];
    lines.on('line', (line) => {
      const next = waiting.shift();
      if (next) next(JSON.parse(line));
      else early.push(JSON.parse(line));
    });
    const world = new World(child, waiting, early);
    world.addresses = await world.next(15_000);
    return world;
  }
  constructor(child, waiting, early) {
    this.child = child;
    this.waiting = waiting;
    this.early = early;
  }
  next(limit) {
    if (this.early.length > 0) return Promise.resolve(this.early.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('the journey double did not answer')), limit);
      this.waiting.push((value) => {
        clearTimeout(timer);
        resolve(value);
      });
    });
  }
  command(line) {
    this.child.stdin.write(line + '\n');
    return this.next(10_000);
  }
  state() {
    return this.command('state');
  }
  stop() {
    this.child.stdin.end();
    this.child.kill('SIGTERM');
  }
}

// The engine's release as its publisher would serve it: an archive whose `bin/ollama` answers the version
// query and, as `serve`, tells the stand-in engine to start answering; and the checksum list.
function prepareRelease(folder) {
  const staging = path.join(folder, '..', 'release-staging');
  mkdirSync(path.join(staging, 'bin'), { recursive: true });
  const engine = path.join(staging, 'bin', 'ollama');
  writeFileSync(
    engine,
    `#!/bin/bash
case "$1" in
  --version) echo "ollama version is 0.0.0-journey"; exit 0 ;;
  serve)
    exec 3<>/dev/tcp/127.0.0.1/11434 || exit 1
    printf 'POST /journey/serve HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Length: 0\\r\\nConnection: close\\r\\n\\r\\n' >&3
    cat <&3 >/dev/null ;;
  *) exit 2 ;;
esac
`,
  );
  chmodSync(engine, 0o755);
  mkdirSync(folder, { recursive: true });
  const archive = path.join(folder, ARCHIVE);
  execFileSync('tar', ['--create', '--gzip', '--file', archive, '--directory', staging, 'bin']);
  const digest = createHash('sha256').update(readFileSync(archive)).digest('hex');
  writeFileSync(path.join(folder, 'sha256sum.txt'), `${digest}  ${ARCHIVE}\n`);
}

// A GPU for the hardware step: the program asks nvidia-smi on the search path.
function prepareFixtureMachine(bin) {
  mkdirSync(bin, { recursive: true });
  const smi = path.join(bin, 'nvidia-smi');
  writeFileSync(smi, `#!/bin/sh\necho "${GPU}, 24564"\n`);
  chmodSync(smi, 0o755);
}

// The program behind a wrapper that records how it ended, since the driver starts it.
function prepareWrapper(home) {
  const wrapper = path.join(home, 'halvaro-agent');
  writeFileSync(
    wrapper,
    `#!/bin/sh\n"$HALVARO_JOURNEY_PROGRAM" "$@"\nstatus=$?\necho "$status" > "$HALVARO_JOURNEY_EXIT.tmp"\n` +
      `mv "$HALVARO_JOURNEY_EXIT.tmp" "$HALVARO_JOURNEY_EXIT"\n`,
  );
  chmodSync(wrapper, 0o755);
  return wrapper;
}

// ---- waiting and looking ---------------------------------------------------------------------------

async function until(what, check, limit = 20_000) {
  const end = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) fail(`${what}: not within ${limit} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100)); // the pace of polling a condition with a bound
  }
}

// Polls `expression` in the page until it is truthy; returns its value.
async function pageUntil(session, what, expression, limit = 20_000) {
  const value = await session.script(
    `const [limit, done] = [arguments[0], arguments[arguments.length - 1]];
     const until = Date.now() + limit;
     (function check() {
       let value;
       try { value = (${expression}); } catch (error) { value = undefined; }
       if (value) return done(value);
       if (Date.now() > until) return done(null);
       setTimeout(check, 50);
     })();`,
    [limit],
    limit + 10_000,
  );
  if (!value) {
    const text = await session.script(`arguments[0](document.querySelector('#app')?.innerText.slice(0, 600))`);
    fail(`${what}: not within ${limit} ms; the page shows: ${JSON.stringify(text)}`);
  }
  return value;
}

// One command through the bridge, answered within a bound (a hung command fails here).
async function invoke(session, command, args = {}, limit = 15_000) {
  const outcome = await session.script(
    `const [command, args, limit, done] = arguments;
     const timer = setTimeout(() => done({ hung: true }), limit);
     window.__HALVARO_SHELL__.invoke(command, args).then(
       (value) => { clearTimeout(timer); done({ value: value === undefined ? null : value }); },
       (error) => { clearTimeout(timer); done({ error: String(error) }); });`,
    [command, args, limit],
    limit + 10_000,
  );
  if (outcome.hung) fail(`${command} gave no answer within ${limit} ms`);
  return outcome;
}

function click(session, selector) {
  return session.script(
    `const [selector, done] = arguments;
     const element = document.querySelector(selector);
     if (element) element.click();
     done(element !== null);`,
    [selector],
  );
}

async function go(session, route, text) {
  await session.script(`const [route, done] = arguments; location.hash = route; done(true);`, [route]);
  // The screens change with an out-in fade: the leaving screen may hold the same text (the dashboard lists
  // the recent tasks), so the wait also asks that no screen is still fading out or in.
  return pageUntil(
    session,
    `the ${route} screen`,
    `document.querySelector('#app').innerText.includes(${JSON.stringify(text)}) && ` +
      `document.querySelector('main .fade-leave-active, main .fade-enter-active') === null`,
  );
}

const shots = [];
// The window at each size, once the page has settled and drawn at that size.
async function shoot(session, name) {
  mkdirSync(artefacts, { recursive: true });
  for (const [width, height] of SIZES) {
    await session.call('POST', '/window/rect', { width, height });
    await settleForPicture(session, width);
    const png = await session.call('GET', '/screenshot');
    const file = path.join(artefacts, `${name}-${width}x${height}.png`);
    writeFileSync(file, Buffer.from(png, 'base64'));
    shots.push(file);
  }
}

// The progress events of `kind` ('install' or 'pull') that the page has seen, once one of them passes `last`
// or `limit` ms have gone by. A command's answer can reach the page before the progress events it emitted on
// its way (answers never wait behind events), so the last of them may still be coming. Each look returns at
// once: a pending driver script holds back the window's calls into the page, the events among them.
async function lastEvent(session, kind, last, limit = 10_000) {
  const end = Date.now() + limit;
  for (;;) {
    const seen = await session.script(`const [kind, done] = arguments; done(window.__journey[kind]);`, [kind]);
    if (seen.some(last) || Date.now() > end) return seen;
    await new Promise((resolve) => setTimeout(resolve, 100)); // between looks into the page
  }
}

function listenInPage(session) {
  return session.script(`
    const done = arguments[arguments.length - 1];
    window.__journey = { install: [], pull: [], agent: [] };
    window.__HALVARO_SHELL__.listen('onboarding:installProgress', ({ payload }) => window.__journey.install.push(payload));
    window.__HALVARO_SHELL__.listen('onboarding:pullProgress', ({ payload }) => window.__journey.pull.push(payload));
    window.__HALVARO_SHELL__.listen('agent:event', ({ payload }) => window.__journey.agent.push(payload && payload.event));
    // The onboarding screen goes once it is done: what its steps showed is kept here.
    window.__journey.steps = {};
    setInterval(() => {
      for (const row of document.querySelectorAll('[data-test^=step-]')) {
        window.__journey.steps[row.dataset.test.slice(5)] = {
          status: row.dataset.status,
          detail: row.querySelector('[data-test=detail]')?.innerText ?? '',
        };
      }
    }, 20);
    done(true);`);
}

// ---- the journey -----------------------------------------------------------------------------------

async function firstStart(session, world, home) {
  await session.call('POST', '/window/rect', { width: SIZES[0][0], height: SIZES[0][1] });
  await listenInPage(session);
  await pageUntil(session, 'onboarding opens', `location.hash === '#/onboarding'`);
  shots.length === 0 && (await shoot(session, 'onboarding-welcome'));

  const hardware = await pageUntil(
    session,
    'the hardware step',
    `document.querySelector('[data-test=step-hardware]')?.dataset.status === 'done' &&
     document.querySelector('[data-test=hardware]')?.innerText`,
  );
  if (!hardware.includes(GPU) || !hardware.includes('24 GB')) fail(`the hardware step shows ${JSON.stringify(hardware)}`);
  const cpuTitle = await session.script(`arguments[0](document.querySelector('[data-test=hardware] dd')?.title ?? '')`);
  if (!/\(\d+ cores?\)$/.test(cpuTitle)) fail(`the processor's full name is not at hand: ${JSON.stringify(cpuTitle)}`);
  await shoot(session, 'onboarding-hardware');

  await pageUntil(session, 'the engine check reports the engine missing', `document.querySelector('[data-test=install-engine]')`);
  await shoot(session, 'onboarding-engine-missing');
  if (!(await click(session, '[data-test=install-engine]'))) fail('no "Install AI Engine" button');
  await pageUntil(session, 'the model step after the installation', `document.querySelector('[data-test=install-model]')`, 40_000);
  const stages = await lastEvent(session, 'install', (p) => p?.stage === 'done');
  if (stages.map((p) => p && p.stage).join() !== 'downloading,starting,done') {
    fail(`the installation showed the stages ${stages.map((p) => p && p.stage)}`);
  }
  if (!(await world.state()).engine.serving) fail('the installed engine was never started');
  const model = await pageUntil(session, 'the recommendation', `document.querySelector('[data-test=model-name]')?.innerText.trim()`);
  await shoot(session, 'onboarding-model');

  await click(session, '[data-test=install-model]');
  await pageUntil(session, 'the download panel', `document.querySelector('[data-test=download]')`);
  await shoot(session, 'onboarding-download');
  await pageUntil(session, 'the model step done', `window.__journey.steps.aiModel?.status === 'done'`, 30_000);
  const pulled = await lastEvent(session, 'pull', (p) => p?.total > 0 && p.completed === p.total);
  const last = pulled.filter((p) => p && p.total > 0).at(-1);
  if (!last || last.completed !== last.total) fail(`the pull reported ${JSON.stringify(pulled)}`);

  const wallet = await pageUntil(
    session,
    'the wallet step',
    `window.__journey.steps.fundWallet?.status === 'done' && window.__journey.steps.fundWallet.detail`,
  );
  if (wallet !== 'Skipped (FREE_MODE)') fail(`the wallet step ended with ${JSON.stringify(wallet)}`);
  if (await session.script(`arguments[0](location.hash === '#/onboarding')`)) await shoot(session, 'onboarding-complete');
  await pageUntil(session, 'the route becomes "/"', `location.hash === '#/'`, 20_000);

  const name = await pageUntil(
    session,
    'the dashboard shows the node connected',
    `document.querySelector('[data-test=connection-badge]')?.innerText.includes('Connected') &&
     !document.querySelector('[data-test=connection-badge]').innerText.includes('Disconnected') &&
     document.querySelector('[data-test=node-name]')?.innerText`,
  );
  await pageUntil(session, 'the dashboard shows the node id', `document.querySelector('[data-test=node-id]')?.innerText.trim() === ${JSON.stringify(NODE_ID)}`);
  const status = (await invoke(session, 'agent_get_status')).value;
  if (status.nodeId !== NODE_ID || status.wsConnected !== true || name !== status.nodeName) {
    fail(`the dashboard shows ${name}; the status is ${JSON.stringify(status)}`);
  }
  const world1 = await world.state();
  if (world1.registrations !== 1) fail(`the agent registered ${world1.registrations} times`);
  await shoot(session, 'dashboard');

  // A chat task from the backend.
  const task = {
    type: 'task:assign',
    data: {
      taskId: 'journey-task-1',
      taskType: 'chat',
      modelName: model,
      requestData: { messages: [{ role: 'user', content: 'Say hello.' }] },
    },
  };
  if (!(await world.command('assign ' + JSON.stringify(task))).ok) fail('the backend holds no open connection');
  const done = await until('the backend receives task:complete', async () => (await world.state()).completed[0]);
  if (done.data?.taskId !== 'journey-task-1' || !done.data.result?.response) fail(`task:complete for ${JSON.stringify(done)}`);
  if ((await world.state()).engine.chats !== 1) fail('the engine was not asked');
  await pageUntil(session, 'the task on the recent tasks', `document.querySelector('#app').innerText.includes('journey-task-1')`);
  await shoot(session, 'dashboard-task');
  await go(session, '#/tasks', 'journey-task-1');
  await shoot(session, 'tasks');
  await go(session, '#/logs', 'Agent status: Connected');
  await shoot(session, 'logs');
  await go(session, '#/wallet', 'Wallet');
  await shoot(session, 'wallet');
  await go(session, '#/metrics', 'CPU');
  await shoot(session, 'metrics');
  await go(session, '#/settings', 'Settings');
  await shoot(session, 'settings');
  await go(session, '#/', 'Dashboard');

  // The backend drops the connection and refuses the next ones: the page shows it, commands still answer,
  // and the page is connected again once the backend takes connections again.
  await world.command('refuse on');
  if (!(await world.command('drop')).ok) fail('no connection to drop');
  await pageUntil(session, 'the page shows disconnected', `document.querySelector('[data-test=connection-badge]')?.innerText.includes('Disconnected')`);
  await until('a refused reconnection', async () => (await world.state()).connections.some((c) => !c.upgraded));
  for (const command of ['agent_get_status', 'agent_get_current_state', 'dashboard_get_recent_tasks', 'models_list']) {
    const outcome = await invoke(session, command);
    if (outcome.error !== undefined && command === 'agent_get_status') fail(`${command}: ${outcome.error}`);
  }
  await shoot(session, 'dashboard-disconnected');
  await world.command('refuse off');
  await pageUntil(
    session,
    'the page connected again',
    `!document.querySelector('[data-test=connection-badge]')?.innerText.includes('Disconnected')`,
    40_000,
  );
  if ((await invoke(session, 'agent_get_status')).value.nodeId !== NODE_ID) fail('the node id changed on reconnecting');

  // Closing the window while connected.
  const exitFile = path.join(home, 'exit-1');
  const closed = Date.now();
  await session.call('DELETE', '/window', undefined, 10_000).catch(() => {});
  await until('the process ends', () => existsSync(exitFile), 5_000);
  const code = readFileSync(exitFile, 'utf8').trim();
  if (code !== '0') fail(`the process ended with ${code}`);
  const ended = await until('the backend sees the connection end', async () => {
    const state = await world.state();
    const open = state.connections.filter((c) => c.upgraded);
    return open.at(-1).ended ? open.at(-1) : null;
  }, 5_000);
  if (ended.closeFrames !== 0) fail('the connection was closed with a close frame');
  console.log(`closing the window ended the process in ${Date.now() - closed} ms`);
}

function checkConfig(home) {
  const file = path.join(home, 'config', 'halvaro-agent', 'config.json');
  const text = readFileSync(file, 'utf8');
  const config = JSON.parse(text);
  if (config.onboardingCompleted !== true) fail(`the configuration holds onboardingCompleted ${config.onboardingCompleted}`);
  if (text.includes(API_KEY)) fail('the configuration holds the node key in clear');
  if (config.nodeId !== NODE_ID) fail(`the configuration holds the node id ${config.nodeId}`);
}

async function secondStart(session, world, home, env) {
  await session.call('POST', '/window/rect', { width: SIZES[0][0], height: SIZES[0][1] });
  const state = await pageUntil(
    session,
    'the automatic start',
    `location.hash === '#/' && document.querySelector('[data-test=connection-badge]')?.innerText.trim() === 'Connected' &&
     document.querySelector('[data-test=node-name]')?.innerText`,
    30_000,
  );
  const meta = (await invoke(session, 'agent_get_current_state')).value;
  if (meta.meta?.version !== '0.2.2' || meta.nodeId !== NODE_ID || meta.wsConnected !== true) {
    fail(`the second start reports ${JSON.stringify(meta)} (${state})`);
  }
  const after = await world.state();
  if (after.registrations !== 1) fail(`the second start registered again (${after.registrations} in all)`);
  if (!after.connections.some((c) => c.upgraded && !c.ended)) fail('no connection after the second start');
  await shoot(session, 'dashboard-second-start');

  // A second launch while it runs: it hands over and ends with 0, and one window is left.
  const second = spawn(program, [], { env, stdio: ['ignore', 'inherit', 'inherit'] });
  const code = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the second launch did not end within 15 s')), 15_000);
    second.on('exit', (status) => {
      clearTimeout(timer);
      resolve(status);
    });
  });
  if (code !== 0) fail(`the second launch ended with ${code}`);
  const windows = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' })
    .split('\n')
    .filter((line) => line.includes('"Halvaro Node Agent"')).length;
  if (windows !== 1) fail(`${windows} windows after the second launch`);
  await session.call('DELETE', '/window', undefined, 10_000).catch(() => {});
  await until('the process ends', () => existsSync(path.join(home, 'exit-2')), 5_000);
}

// When the page's process ended under the journey, the window loaded the page anew and the journey's scripts
// lost what they had set up in it: a failure then says so first, with the reason the program told (a crash
// and a kill, the kernel's out-of-memory killer's among them, both read "crashed").
async function sayingPageEnds(errors, run) {
  try {
    return await run();
  } catch (error) {
    const ends = [...errors.text.matchAll(/the page's process ended \(([^)]*)\)/g)].map((end) => end[1]);
    if (ends.length > 0) error.message = `the page's process ended under the journey (${ends.join(', ')}); ${error.message}`;
    throw error;
  }
}

report('journey', async () => {
  if (!program || !doubleProgram || !artefacts) fail('usage: journey.mjs <program> <journey_double> <artefact folder>');
  rmSync(artefacts, { recursive: true, force: true });
  const home = mkdtempSync(path.join(os.tmpdir(), 'halvaro-journey-'));
  const world = await (async () => {
    prepareRelease(path.join(home, 'release'));
    return World.start(path.join(home, 'release'));
  })();
  try {
    prepareFixtureMachine(path.join(home, 'bin'));
    const wrapper = prepareWrapper(home);
    const runtime = path.join(home, 'runtime');
    mkdirSync(runtime, { mode: 0o700 });
    const env = {
      HOME: home,
      XDG_RUNTIME_DIR: runtime,
      PATH: `${path.join(home, 'bin')}:${process.env.PATH}`,
      BACKEND_URL: world.addresses.backend,
      WS_URL: world.addresses.ws,
      OLLAMA_URL: 'http://127.0.0.1:11434',
      HALVARO_TEST_ENGINE_RELEASE: world.addresses.release,
      HALVARO_TEST_ENGINE_CA: world.addresses.ca,
      HALVARO_JOURNEY_PROGRAM: program,
    };
    const args = ['--automation', '--single-instance'];
    await withWindow(
      { program: wrapper, args, home, still: true, env: { ...env, HALVARO_JOURNEY_EXIT: path.join(home, 'exit-1') } },
      (session, _home, { errors }) => sayingPageEnds(errors, () => firstStart(session, world, home)),
    );
    checkConfig(home);
    const fullEnv = {
      ...process.env,
      ...env,
      XDG_CONFIG_HOME: path.join(home, 'config'),
      XDG_DATA_HOME: path.join(home, 'data'),
    };
    await withWindow(
      { program: wrapper, args, home, still: true, env: { ...env, HALVARO_JOURNEY_EXIT: path.join(home, 'exit-2') } },
      (session, _home, { errors }) => sayingPageEnds(errors, () => secondStart(session, world, home, fullEnv)),
    );
    console.log(`screenshots: ${shots.length} in ${artefacts}`);
  } finally {
    world.stop();
    // The engine's detached `serve` or the program's web processes may still be ending in there.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (error) {
      console.error(`journey: ${home} left behind: ${error.message}`);
    }
  }
});
