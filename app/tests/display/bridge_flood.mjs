// A flood through the window's bridge: the fake backend sends small messages of a type the agent knows
// nothing of, as fast as the agent reads them, for a few seconds; each becomes a page event, and each costs
// the page a millisecond of work, so that the page takes about a thousand a second (about what the dashboard
// took in the window bench, its animations drawn in software) and falls behind in every build, the sanitizer
// build's slower agent included (it reads some 3,000 a second where the optimised one reads 100,000). The
// window must go on answering the page's commands (a ping, over and over) and hold the main process's
// memory: at most FLOOD_GROWTH_MIB above what it was before the flood, read from /proc/<pid>/status (VmRSS)
// every 100 ms until a second after it. Events past the window's bound are dropped, so the page may see only
// a part of them; that is said on standard error once, not per event.
//
// The bound: the window holds at most 50,000 small events for the page (some 5 MiB), beside what the flood
// costs on its way there (read buffers, the batch being handed over). Measured over this flood: the
// optimised program grows by 10 to 15 MiB, the debug build by less (it reads slower); before the bound the
// optimised program grew by about 200 MiB and stopped answering. 64 MiB is far from both, with room for the
// allocator's own slack and the sanitizer build's own (with its quarantine made small, below, it grew by
// about 35 MiB).
//
// The answers are counted in the page's own work, not in time. The window hands the page one call of at most
// 64 events at a time, so a command waits behind at most that call: between two answers the page took a call
// or a few (128 to 291 events in every run measured under load, on 2 processors as on 6). A window that
// leaves the page's commands behind a backlog makes them wait behind thousands, however fast the machine
// (1,472 to 3,286 with no bound on the calls out at once, on 2 processors as on 6). So between two answers,
// from the flood's start on, the page must take fewer than BEHIND_LIMIT_EVENTS. Time says little here: on a
// loaded machine the web process stands still for seconds with nothing of ours waiting for it (its main
// thread queued for a processor, or waiting for the software renderer's threads, queued too: pings of 2.4 s
// with 64 events taken meanwhile, 4.2 s seen in the test command), so ANSWER_LIMIT_MS only catches a window
// that stops answering (before the bound, no answer for more than 20 s); a ping still out when the flood ends
// is waited for that long.
//
// Usage: node bridge_flood.mjs <program>
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { agentConnected } from '../window_driver/bridge_burst.mjs';
import { BridgePeer, configuredNode, FLOOD_EVENT } from '../window_driver/bridge_peer.mjs';
import { fail, report, withWindow } from '../window_driver/webdriver.mjs';

const [program] = process.argv.slice(2);
const FLOOD_MS = 4_000;
const FLOOD_GROWTH_MIB = 64;
const ANSWER_LIMIT_MS = 15_000;
const BEHIND_LIMIT_EVENTS = 640;
const PAGE_WORK_MS = 1;
const DROPPED_LINE = /the oldest are dropped/g;

// The program's process: the driver's child of that name.
function programPid(driverPid) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      if (ppid === driverPid && comm === 'halvaro-agent') return Number(name);
    } catch {
      // ended meanwhile
    }
  }
  return fail(`no program under the driver ${driverPid}`);
}

function residentKib(pid) {
  const match = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  if (!match) fail(`no VmRSS for ${pid}`);
  return Number(match[1]);
}

report('bridge_flood', async () => {
  if (!program) fail('usage: bridge_flood.mjs <program>');
  const peer = await new BridgePeer().start();
  const home = mkdtempSync(path.join(os.tmpdir(), 'halvaro-flood-'));
  try {
    // Under AddressSanitizer freed memory waits in a quarantine of 256 MiB before it is used again, which
    // would count as growth here: the sanitizer build's program runs with a small one.
    const sanitizer = process.env.ASAN_OPTIONS === undefined ? {} : { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS}:quarantine_size_mb=16` };
    await withWindow({ program, still: true, env: { ...configuredNode(home, peer), ...sanitizer } }, async (session, _home, { driver, errors }) => {
      await agentConnected(session, 20_000);
      const pid = programPid(driver.pid);
      // The page pings on its own and counts the flood's events; the driver only looks in at the end, as a
      // pending driver script holds back the window's calls into the page.
      await session.script(`
        const [name, PAGE_WORK_MS, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
        const probe = { answers: [], failed: 0, pendingSince: null, stop: false, stopped: null, events: 0 };
        window.__flood = probe;
        window.__HALVARO_SHELL__.listen('agent:event', ({ payload }) => {
          if (!payload || payload.event !== name) return;
          // Each event costs the page a millisecond of work, as a busy page's would.
          for (const until = performance.now() + PAGE_WORK_MS; performance.now() < until;) {}
          probe.events += 1;
        });
        (async function ping() {
          while (!probe.stop) {
            const sent = performance.now();
            const from = probe.events;
            probe.pendingSince = sent;
            const answer = await window.electron.invoke('agent:ping').catch((error) => 'error: ' + error);
            probe.pendingSince = null;
            if (answer !== 'pong') probe.failed += 1;
            // How much of the flood the page had taken by the sending and by the answer.
            probe.answers.push({ sent, ms: performance.now() - sent, from, taken: probe.events });
            await new Promise((resolve) => setTimeout(resolve, 20)); // paces the probe
          }
        })();
        done(true);`, [FLOOD_EVENT, PAGE_WORK_MS]);

      // The page's own start-up work stalls it for a moment now and then (half a second under a loaded
      // virtual display, without any flood): the flood starts once it has answered steadily for a second.
      const calm = await session.script(`
        const done = arguments[arguments.length - 1];
        const until = performance.now() + 15000;
        (function look() {
          const ends = window.__flood.answers.map((a) => a.sent + a.ms);
          const recent = ends.filter((t) => t > performance.now() - 1000);
          const steady = recent.length >= 10 && recent.every((t, i) => i === 0 || t - recent[i - 1] < 150);
          if (steady || performance.now() > until) return done(steady);
          setTimeout(look, 100); // polls the page's own probe
        })();`, [], 20_000);
      if (!calm) fail('the page did not answer steadily for a second within 15 s, before any flood');

      const before = residentKib(pid);
      let most = before;
      const sampler = setInterval(() => {
        most = Math.max(most, residentKib(pid));
      }, 100);
      let written;
      try {
        written = await peer.flood(FLOOD_MS);
        const settled = Date.now() + 1_000;
        while (Date.now() < settled) {
          await new Promise((resolve) => setTimeout(resolve, 100)); // the sampler's last second
        }
      } finally {
        clearInterval(sampler);
      }
      most = Math.max(most, residentKib(pid));

      const faults = [];
      const growthMib = (most - before) / 1024;
      if (growthMib > FLOOD_GROWTH_MIB) {
        faults.push(`the program grew from ${Math.round(before / 1024)} MiB by ${growthMib.toFixed(0)} MiB (bound ${FLOOD_GROWTH_MIB} MiB)`);
      }
      // The probe stops: it sends no ping after the one out, if any, which is waited for up to ANSWER_LIMIT_MS
      // from its sending. Each look returns at once, as a pending driver script holds back the window's calls
      // into the page.
      let seen;
      try {
        await session.script(`
          const probe = window.__flood;
          probe.stop = true;
          probe.stopped = probe.events;
          arguments[0](true);`, [], 10_000);
        for (;;) {
          const pendingMs = await session.script(`
            const probe = window.__flood;
            arguments[0](probe.pendingSince === null ? null : performance.now() - probe.pendingSince);`, [], 10_000);
          if (pendingMs === null || pendingMs >= ANSWER_LIMIT_MS) break;
          await new Promise((resolve) => setTimeout(resolve, 100)); // between looks into the page
        }
        seen = await session.script(`
          const probe = window.__flood;
          arguments[0]({ answers: probe.answers, failed: probe.failed, events: probe.events, stopped: probe.stopped,
                         pendingMs: probe.pendingSince === null ? null : performance.now() - probe.pendingSince });`, [], 10_000);
      } catch (error) {
        faults.push(`after the flood the page did not answer the driver within 10 s (${error.message}); ` +
                    `the program grew from ${Math.round(before / 1024)} MiB by ${growthMib.toFixed(0)} MiB`);
        fail(faults.join('; '));
      }
      if (seen.events === 0) faults.push('no event of the flood reached the page');
      if (seen.failed > 0) faults.push(`${seen.failed} pings failed`);
      const slow = seen.answers.filter((a) => a.ms >= ANSWER_LIMIT_MS);
      if (slow.length > 0) faults.push(`${slow.length} pings took ${ANSWER_LIMIT_MS} ms or more, the slowest ${Math.round(Math.max(...slow.map((a) => a.ms)))} ms`);
      if (seen.pendingMs !== null) faults.push(`a ping has waited ${Math.round(seen.pendingMs)} ms for its answer`);
      // Answers kept coming as the page took the flood: the events it took between two answers, from the
      // flood's start to the last answer, and on to the probe's stop when no ping was out then.
      const marks = [0, ...seen.answers.map((a) => a.taken)];
      marks.push(Math.max(marks.at(-1), seen.stopped));
      const behind = Math.max(...marks.slice(1).map((taken, i) => taken - marks[i]));
      if (behind >= BEHIND_LIMIT_EVENTS) {
        faults.push(`the page took ${behind} events of the flood between two answers (bound ${BEHIND_LIMIT_EVENTS}): ` +
                    'its commands waited behind them');
      }
      const slowest = seen.answers.reduce((top, a) => (a.ms > top.ms ? a : top), { ms: 0, from: 0, taken: 0 });
      const said = (errors.text.match(DROPPED_LINE) ?? []).length;
      if (said > 1) faults.push(`the drops were told ${said} times on standard error`);
      console.log(`bridge_flood: ${written} messages in ${FLOOD_MS} ms, ${seen.events} reached the page; ` +
                  `${seen.answers.length} pings, the slowest ${Math.round(slowest.ms)} ms with ${slowest.taken - slowest.from} events ` +
                  `taken meanwhile, at most ${behind} events between two answers; ` +
                  `the program ${Math.round(before / 1024)} MiB before, at most ${Math.round(most / 1024)} MiB; drops told ${said} times`);
      if (faults.length > 0) fail(faults.join('; '));
    });
  } finally {
    await peer.close();
    rmSync(home, { recursive: true, force: true });
  }
});
