// The desktop program's figures, under a virtual display (bench/window/run.sh): its process tree's memory
// with the dashboard shown and its start-up times, side by side with WebKitGTK's MiniBrowser showing the
// same built page, its processor use while nothing happens (window shown, then unmapped), and the window's
// bridge under a burst of calls and events. Prints one table of medians over `--repeat` runs.
// Usage: node window_bench.mjs <program> <built page folder> [--repeat N] [--skip-bridge]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { agentConnected, burstFaults, listenForStream, runBurst } from '../../app/tests/window_driver/bridge_burst.mjs';
import { BridgePeer, configuredNode } from '../../app/tests/window_driver/bridge_peer.mjs';
import { withWindow } from '../../app/tests/window_driver/webdriver.mjs';

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const SETTLE_MS = 3_000; // after the dashboard is up: late loads and the first tick
const CPU_SHOWN_MS = 5_000; // processor time is summed over this long with the window shown, then memory is read
const CPU_HIDDEN_MS = 10_000; // and over this long once it is unmapped: a few clock ticks at the expected rate
const CPU_HIDE_SETTLE_MS = 1_000; // after the unmap, before the hidden window starts: the last frames
const TICKS_PER_SECOND = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());
// The program's window size at creation. MiniBrowser's window is given the same before anything is measured:
// its buffers grow with it, and under Xvfb each frame composites the whole window in software.
const WINDOW_SIZE = { width: 1400, height: 900 };
const args = process.argv.slice(2);
const [program, pageDir] = args;
const repeat = Number(args.includes('--repeat') ? args[args.indexOf('--repeat') + 1] : 3);
const skipBridge = args.includes('--skip-bridge');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => {
  const s = [...xs].filter((x) => Number.isFinite(x)).sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const log = (text) => process.stderr.write(`${text}\n`);

// ---- /proc ---------------------------------------------------------------------------------------------
function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return -1;
  }
}
function processTree(root) {
  const all = readdirSync('/proc').filter((name) => /^\d+$/.test(name)).map(Number);
  const tree = [root];
  for (let i = 0; i < tree.length; ++i) for (const pid of all) if (parentOf(pid) === tree[i]) tree.push(pid);
  return tree;
}
function rollup(pid, field) {
  try {
    const match = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}
const treePssKib = (pid) => processTree(pid).reduce((sum, p) => sum + rollup(p, 'Pss'), 0);
// The tree's own part of its PSS: anonymous and shared memory. The rest, mapped files (mostly WebKit's and
// the GL stack's libraries), is divided among every process on the machine that maps them, so it drops while
// another WebKit program runs beside the bench.
const treeOwnKib = (pid) => processTree(pid).reduce((sum, p) => sum + rollup(p, 'Pss_Anon') + rollup(p, 'Pss_Shmem'), 0);
// Each process of the tree by its name, with its PSS: where the memory sits.
function treeParts(pid) {
  const parts = {};
  for (const p of processTree(pid)) {
    let name = String(p);
    try {
      name = readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      // gone
    }
    parts[name] = (parts[name] ?? 0) + rollup(p, 'Pss');
  }
  return parts;
}
// The process running `exe` whose environment holds `marker` (a folder of this run's own).
function findProcess(exe, marker) {
  const wanted = realpathSync(exe);
  for (const name of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${name}/exe`) !== wanted) continue;
      if (readFileSync(`/proc/${name}/environ`, 'utf8').split('\0').includes(marker)) return Number(name);
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}
// Processor time (user + system, all threads) of each process of the tree, in clock ticks.
function treeTicks(root) {
  const ticks = new Map();
  for (const pid of processTree(root)) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch {
      // gone
    }
  }
  return ticks;
}
// Processor use of the tree over `windowMs`, in cores (1 = one processor busy all the time). A process that
// ended within the window is left out; one that started within it counts whole.
async function treeCores(root, windowMs) {
  const before = treeTicks(root);
  const start = performance.now();
  await pause(windowMs);
  const after = treeTicks(root);
  const seconds = (performance.now() - start) / 1000;
  let ticks = 0;
  for (const [pid, t] of after) ticks += t - (before.get(pid) ?? 0);
  return ticks / TICKS_PER_SECOND / seconds;
}
// The X windows that the process `pid` shows (GTK names its process on each of its windows).
function shownWindows(pid) {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(pid)], { encoding: 'utf8' })
      .split('\n').filter((id) => id !== '');
  } catch {
    return []; // xdotool ends with 1 when nothing matches
  }
}
// Memory and idle processor use of the process tree of `pid` once its window shows the page: the window
// (sized as given, if it is) settles, its processor time is summed over a while with it shown, the memory is
// read, and its processor time is summed once more over a while with every window of the process unmapped
// (there is no window manager to minimise to: an unmapped window is what a minimised one is to WebKit).
async function idleFigures(pid, size) {
  const windows = await waitFor(() => {
    const found = shownWindows(pid);
    return found.length > 0 ? found : null;
  }, 10_000, 'no window shown');
  if (size) {
    for (const id of windows) execFileSync('xdotool', ['windowsize', '--sync', id, String(size.width), String(size.height)]);
  }
  const geometry = execFileSync('xdotool', ['getwindowgeometry', windows[0]], { encoding: 'utf8' })
    .match(/Geometry: (\d+x\d+)/)?.[1];
  await pause(SETTLE_MS);
  const load = Number(readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
  const shown = await treeCores(pid, CPU_SHOWN_MS);
  const memory = { pss: treePssKib(pid), own: treeOwnKib(pid), parts: treeParts(pid) };
  for (const id of windows) execFileSync('xdotool', ['windowunmap', '--sync', id]);
  await pause(CPU_HIDE_SETTLE_MS);
  const hidden = await treeCores(pid, CPU_HIDDEN_MS);
  return { ...memory, cpu: { shown, hidden, geometry, load } };
}
async function waitFor(check, limitMs, what) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`${what} within ${limitMs} ms`);
    await pause(20); // polls the outside state of a process
  }
}
function endTree(pid) {
  for (const p of processTree(pid).reverse()) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// ---- MiniBrowser on the same built page ----------------------------------------------------------------
// Serves the built page on loopback. The entry script gets one statement in front, which reports when the
// page's script starts and the document's timing once it has loaded.
async function pageServer() {
  const beacons = [];
  const src = readFileSync(path.join(pageDir, 'index.html'), 'utf8').match(/<script type="module"[^>]*src="([^"]+)"/)?.[1];
  const entry = src && `/${src.replace(/^\.?\//, '')}`;
  if (!entry) throw new Error(`no entry script in ${pageDir}/index.html`);
  const server = http.createServer((req, res) => {
    if (req.method === 'POST' && req.url === '/__first-script') {
      const at = Date.now();
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        beacons.push({ at, ...JSON.parse(body) });
        res.end();
      });
      return;
    }
    const route = req.url === '/' ? '/index.html' : req.url.split('?')[0];
    const file = path.join(pageDir, path.normalize(route));
    if (!file.startsWith(pageDir)) return res.writeHead(404).end();
    let bytes;
    try {
      bytes = readFileSync(file);
    } catch {
      return res.writeHead(404).end();
    }
    const type = file.endsWith('.js') ? 'text/javascript' : file.endsWith('.css') ? 'text/css' : 'text/html';
    if (route === entry) {
      bytes = Buffer.concat([Buffer.from(
        "fetch('/__first-script',{method:'POST',body:JSON.stringify({started:performance.timeOrigin+performance.now()})});"),
        bytes]);
    }
    res.writeHead(200, { 'content-type': type });
    res.end(bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, beacons, url: `http://127.0.0.1:${server.address().port}/` };
}

async function miniBrowserRun(page) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'halvaro-bench-mb-'));
  const env = {
    ...process.env,
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    // The GL stack's compiled shaders stay where the program finds its own (the caller's cache folder): with
    // none, software GL compiles them while the page starts, for seconds under load, and a window unmapped
    // meanwhile goes on compositing.
    MESA_SHADER_CACHE_DIR: process.env.MESA_SHADER_CACHE_DIR ?? process.env.XDG_CACHE_HOME ?? path.join(os.homedir(), '.cache'),
    // As the program does when it runs as root (the bench machine's case): no process sandbox.
    WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1',
  };
  const seen = page.beacons.length;
  const exec = Date.now();
  const child = spawn(MINIBROWSER, [page.url], { env, stdio: 'ignore' });
  try {
    await waitFor(() => page.beacons.length > seen, 30_000, 'MiniBrowser ran no page script');
    const firstScript = page.beacons[seen].started - exec;
    return { firstScript, ...(await idleFigures(child.pid, WINDOW_SIZE)) };
  } finally {
    endTree(child.pid);
    rmSync(home, { recursive: true, force: true });
  }
}

// ---- The program -----------------------------------------------------------------------------------------
// Memory and idle processor use: the program started as a user starts it, with a node whose onboarding is
// done, so the dashboard shows; measured once the agent is connected and the page has settled.
async function programMemoryRun(home, peer) {
  const env = { ...process.env, ...configuredNode(home, peer), XDG_RUNTIME_DIR: path.join(home, 'run') };
  mkdirSync(env.XDG_RUNTIME_DIR, { recursive: true, mode: 0o700 });
  const before = peer.upgrades;
  const child = spawn(program, [], { env, stdio: 'ignore' });
  try {
    await waitFor(() => peer.upgrades > before, 30_000, 'the program did not connect');
    return await idleFigures(child.pid, null);
  } finally {
    endTree(child.pid);
  }
}

// Start-up, on a later start in the same home: driven through WebDriver, which starts the program through a
// wrapper that notes the time of the exec. The page's own timing says when its script ran (DOMContentLoaded
// follows the module script at once) and when the first frame with content was painted (the dashboard: the
// route is "/" from the start).
async function programStartRun(home, peer) {
  const stamp = path.join(home, 'exec-stamp');
  const wrapper = path.join(home, 'start.sh');
  writeFileSync(wrapper, `#!/bin/sh\ndate +%s%N > '${stamp}'\nexec '${program}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  return withWindow({ program: wrapper, env: configuredNode(home, peer) }, async (session) => {
    const timing = await session.script(`
      const done = arguments[arguments.length - 1];
      const until = Date.now() + 15000;
      (function look() {
        const nav = performance.getEntriesByType('navigation')[0];
        const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
        const dashboard = document.querySelector('[data-test="task-figures"]') !== null && location.hash === '#/';
        if ((nav && nav.domContentLoadedEventStart > 0 && paint && dashboard) || Date.now() > until) {
          return done({ origin: performance.timeOrigin, script: nav ? nav.domContentLoadedEventStart : null,
                        paint: paint ? paint.startTime : null, dashboard });
        }
        setTimeout(look, 20); // polls the page's timing entries
      })();`);
    const exec = Number(readFileSync(stamp, 'utf8').trim()) / 1e6;
    return {
      firstScript: timing.script === null ? NaN : timing.origin + timing.script - exec,
      dashboard: timing.paint === null || !timing.dashboard ? NaN : timing.origin + timing.paint - exec,
    };
  });
}

// The bridge: a warm-up burst, then a measured one; the main process's memory before and after it.
async function bridgeRun(home, peer) {
  return withWindow({ program, env: configuredNode(home, peer) }, async (session) => {
    await agentConnected(session, 20_000);
    const pid = findProcess(program, `XDG_CONFIG_HOME=${path.join(home, 'config')}`);
    await listenForStream(session);
    const burst = async (first) => {
      const seen = await runBurst(session, {
        calls: 1_000,
        events: 10_000,
        limitMs: 30_000,
        push: () => peer.push(10_000, first),
      });
      return { seen, faults: burstFaults(seen, { calls: 1_000, events: 10_000 }) };
    };
    await burst(0);
    await pause(1_000);
    const before = rollup(pid, 'Pss');
    const measured = await burst(10_000);
    await pause(1_000);
    const after = rollup(pid, 'Pss');
    const pings = measured.seen.pings.map((p) => p.ms);
    return {
      elapsed: measured.seen.elapsedMs,
      pingMedian: median(pings),
      pingMax: Math.max(...pings),
      pingP90: [...pings].sort((a, b) => a - b)[Math.floor(0.9 * (pings.length - 1))],
      pingCount: pings.length,
      pingFirst: pings[0],
      pingMaxLater: Math.max(...pings.slice(1)),
      growthKib: after - before,
      beforeKib: before,
      faults: measured.faults,
    };
  });
}

// ---- The table -------------------------------------------------------------------------------------------
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const ms = (x) => (Number.isFinite(x) ? `${Math.round(x)} ms` : 'n/a');
const cores = (x) => (Number.isFinite(x) ? `${x.toFixed(2)} cores` : 'n/a');
const perSecond = (x) => (Number.isFinite(x) ? `${Math.round(x * 1000)} ms/s` : 'n/a');
const verdict = (met) => (met ? '  met' : '  MISSED');

async function main() {
  const page = await pageServer();
  const runs = [];
  try {
    let failures = 0;
    while (runs.length < repeat) {
      try {
        runs.push(await oneRun(runs.length, page));
      } catch (error) {
        // A loaded machine can stall one start past the driver's limits; that run is done once more.
        log(`run ${runs.length + 1} failed (${error.message}); once more`);
        failures += 1;
        if (failures > repeat) throw error;
      }
    }
  } finally {
    page.server.close();
  }
  table(runs);
}

// One run: MiniBrowser and the program's first start (memory, idle processor use), taking turns at going
// first from run to run, then its second start (start-up) and the bridge, all in one home against one fake
// backend.
async function oneRun(run, page) {
  const peer = await new BridgePeer().start();
  const home = mkdtempSync(path.join(os.tmpdir(), 'halvaro-bench-'));
  try {
    const miniStep = () => {
      log(`run ${run + 1} of ${repeat}: MiniBrowser`);
      return miniBrowserRun(page);
    };
    const memoryStep = () => {
      log(`run ${run + 1} of ${repeat}: program, first start (memory, idle processor use)`);
      return programMemoryRun(home, peer);
    };
    let mini;
    let memory;
    if (run % 2 === 0) {
      mini = await miniStep();
      memory = await memoryStep();
    } else {
      memory = await memoryStep();
      mini = await miniStep();
    }
    log(`run ${run + 1} of ${repeat}: program, second start (start-up)`);
    const start = await programStartRun(home, peer);
    let bridge = null;
    if (!skipBridge) {
      log(`run ${run + 1} of ${repeat}: program, bridge burst`);
      bridge = await bridgeRun(home, peer).catch((error) => ({ error: error.message }));
    }
    return { mini, memory, start, bridge };
  } finally {
    await peer.close();
    rmSync(home, { recursive: true, force: true });
  }
}

function table(runs) {
  const m = (pick) => median(runs.map(pick));
  const miniPss = m((r) => r.mini.pss);
  const progPss = m((r) => r.memory.pss);
  const miniStart = m((r) => r.mini.firstScript);
  const progStart = m((r) => r.start.firstScript);
  const progDash = m((r) => r.start.dashboard);
  const progShown = m((r) => r.memory.cpu.shown);
  const miniShown = m((r) => r.mini.cpu.shown);
  const progHidden = m((r) => r.memory.cpu.hidden);
  const miniHidden = m((r) => r.mini.cpu.hidden);
  const shownRatio = progShown / miniShown;
  const memRatio = progPss / miniPss;
  const progOwn = m((r) => r.memory.own);
  const miniOwn = m((r) => r.mini.own);
  const startRatio = progStart / miniStart;
  const dashRatio = progDash / miniStart;
  const rows = [
    ['memory: PSS of the process tree, program / MiniBrowser', `${mib(progPss)} / ${mib(miniPss)}`, ''],
    ['  program / MiniBrowser', memRatio.toFixed(2), `<= 1.10${verdict(memRatio <= 1.1)}`],
    ['memory: own part (anonymous + shared memory), program / MiniBrowser', `${mib(progOwn)} / ${mib(miniOwn)}`,
     `(${(progOwn / miniOwn).toFixed(2)})`],
    ['idle, shown: processor use of the tree, program / MiniBrowser',
     `${cores(progShown)} / ${cores(miniShown)}`, ''],
    ['  program / MiniBrowser', shownRatio.toFixed(2), `<= 1.20${verdict(shownRatio <= 1.2)}`],
    ['idle, unmapped: processor use of the tree, program / MiniBrowser',
     `${perSecond(progHidden)} / ${perSecond(miniHidden)}`, `program <= 50 ms/s${verdict(progHidden <= 0.05)}`],
    ['start: exec -> first page script, program / MiniBrowser', `${ms(progStart)} / ${ms(miniStart)}`, ''],
    ['  program / MiniBrowser', startRatio.toFixed(2), `<= 1.20${verdict(startRatio <= 1.2)}`],
    ['start: exec -> dashboard drawn (second start) / MiniBrowser script', `${ms(progDash)} / ${ms(miniStart)}`, ''],
    ['  program / MiniBrowser', dashRatio.toFixed(2), `<= 1.20${verdict(dashRatio <= 1.2)}`],
  ];
  const notes = [];
  if (!skipBridge) {
    const bridges = runs.map((r) => r.bridge);
    const failed = bridges.filter((b) => b.error || b.faults.length > 0);
    const ok = bridges.filter((b) => !b.error);
    const bm = (pick) => median(ok.map(pick));
    rows.push(
      ['bridge: 1,000 calls + 10,000 events, burst time', ms(bm((b) => b.elapsed)), ''],
      ['bridge: ping during the burst, median / max', `${ms(bm((b) => b.pingMedian))} / ${ms(bm((b) => b.pingMax))}`,
       `max < 100 ms${verdict(bm((b) => b.pingMax) < 100)}`],
      ['bridge: main process PSS before / growth over the burst', `${mib(bm((b) => b.beforeKib))} / ${mib(bm((b) => b.growthKib))}`,
       `<= 8 MiB${verdict(bm((b) => b.growthKib) <= 8 * 1024)}`],
      ['bridge: runs with a fault (call unanswered or wrong, event lost)', `${failed.length} of ${bridges.length}`,
       `none${verdict(failed.length === 0)}`],
    );
    for (const b of failed) notes.push(`bridge fault: ${b.error ?? b.faults.join('; ')}`);
  }

  const loads = runs.flatMap((r) => [r.memory.cpu.load, r.mini.cpu.load]);
  const loadNote = `${median(loads).toFixed(1)} (${Math.min(...loads).toFixed(1)} to ${Math.max(...loads).toFixed(1)}) ` +
                   `on ${os.cpus().length} processors`;
  console.log(`\nDesktop program figures (medians of ${repeat} run${repeat === 1 ? '' : 's'})\n`);
  console.log(`${'figure'.padEnd(66)} ${'value'.padEnd(24)} target`);
  for (const [figure, value, target] of rows) console.log(`${figure.padEnd(66)} ${value.padEnd(24)} ${target}`);
  console.log(`
memory: Pss from /proc/<pid>/smaps_rollup summed over the process and its descendants (web and network
  processes), ${(SETTLE_MS + CPU_SHOWN_MS) / 1000} s after the dashboard is up (program: agent connected to a fake backend on
  loopback) or the page's script ran (MiniBrowser, the same built page served on loopback, its window
  sized as the program's, ${WINDOW_SIZE.width}x${WINDOW_SIZE.height}). The own part leaves out mapped files (libraries), whose
  share drops while other WebKit programs run on the machine.
idle: processor time (utime + stime in /proc/<pid>/stat) of the same process tree while nothing happens
  but the page's own animations: over the ${CPU_SHOWN_MS / 1000} s before the memory is read, window shown, then over
  ${CPU_HIDDEN_MS / 1000} s from ${CPU_HIDE_SETTLE_MS / 1000} s after its windows are unmapped (xdotool; no window manager to minimise to).
  Under Xvfb each frame is composited in software, so the shown figure is mostly the machine's and
  drops as other work takes the processors: 1-minute load average when each was measured, median
  ${loadNote}.
start: MiniBrowser exec -> its page script's first statement (a beacon put in front of the entry script).
  The program, started by WebKitWebDriver through a wrapper that notes the exec, from its page's own timing:
  first page script = DOMContentLoaded (right after the module script ran), dashboard drawn = first
  contentful paint (the route is the dashboard from the start), on a start after a first one in that home.
bridge: ${'1,000'} concurrent calls of 7 mixed commands from the page while the fake backend streams
  10,000 messages that reach the page as agent events; a ping every 5 ms; after a warm-up burst.`);
  const parts = (list) => {
    const names = [...new Set(list.flatMap((p) => Object.keys(p)))];
    return names.map((name) => `${name} ${mib(median(list.map((p) => p[name] ?? 0)))}`).join(', ');
  };
  console.log(`memory by process, program: ${parts(runs.map((r) => r.memory.parts))}`);
  console.log(`memory by process, MiniBrowser: ${parts(runs.map((r) => r.mini.parts))}`);
  const each = (pick) => runs.map((r) => pick(r)).join(', ');
  console.log(`idle by run, shown (cores), program: ${each((r) => r.memory.cpu.shown.toFixed(2))}; MiniBrowser: ` +
              `${each((r) => r.mini.cpu.shown.toFixed(2))}; window ${runs[0].memory.cpu.geometry} / ${runs[0].mini.cpu.geometry}`);
  console.log(`idle by run, unmapped (ms/s), program: ${each((r) => Math.round(r.memory.cpu.hidden * 1000))}; ` +
              `MiniBrowser: ${each((r) => Math.round(r.mini.cpu.hidden * 1000))}`);
  if (!skipBridge) {
    const pings = runs.flatMap((r) => (r.bridge && !r.bridge.error ? [r.bridge] : []));
    if (pings.length > 0) {
      console.log(`bridge pings per burst (median): ${median(pings.map((b) => b.pingCount))}, ` +
                  `p90 ${ms(median(pings.map((b) => b.pingP90)))}; the first, sent with the 1,000 calls and ` +
                  `answered after them, ${ms(median(pings.map((b) => b.pingFirst)))}; the most of the later ` +
                  `ones ${ms(median(pings.map((b) => b.pingMaxLater)))}`);
    }
  }
  for (const note of notes) console.log(note.slice(0, 400));
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`window bench: ${error.stack ?? error.message}`);
    process.exit(1);
  },
);
